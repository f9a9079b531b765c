// The whole exported interface of OvkPlatform.
#pragma once

#include <OvkPlatform/Compression.h>
#include <OvkPlatform/Elevation.h>
#include <OvkPlatform/ExecutableLocation.h>
#include <OvkPlatform/Export.h>
#include <OvkPlatform/ProfileCommand.h>
#include <OvkPlatform/ProfileCommandStart.h>
#include <OvkPlatform/ProfileCommands.h>
#include <OvkPlatform/SystemHelpers.h>
