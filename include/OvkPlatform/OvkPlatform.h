// The whole exported interface of OvkPlatform.
#pragma once

#include <OvkPlatform/Export.h>
#include <OvkPlatform/ExecutableLocation.h>
#include <OvkPlatform/ProfileCommand.h>
#include <OvkPlatform/Elevation.h>
#include <OvkPlatform/SystemHelpers.h>
