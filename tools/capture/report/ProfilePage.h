// The capture's flame-graph page: one HTML file that holds the viewer (a
// pinned speedscope, installed beside the tool in page/), its style, the
// page's start script and the profile, so that it opens offline from
// wherever the folder is moved and asks for nothing beyond itself.
#pragma once

#include "report/SpeedscopeProfile.h"

#include <optional>
#include <string>

namespace ovk::capture {

inline constexpr const char* kPageName = "profile.html";
inline constexpr const char* kPageLicenceName = "profile.html.LICENSE.txt";

struct PageAssets {
  std::string viewerScript;
  /// With its font inlined.
  std::string viewerStyle;
  std::string startScript;
  std::string pageStyle;
  /// The viewer's licence, shipped beside every page.
  std::string licence;
  /// "speedscope@1.25.0", as its release names itself.
  std::string viewerVersion;
};

/// Where the tool keeps the page's parts: page/ beside its own executable.
std::string pageAssetsFolder();

/// Reads the parts from `folder`. Blocks on the file reads; any thread.
std::optional<PageAssets> loadPageAssets(const std::string& folder, std::string& error);

/// The page for `profile`, titled `title`.
std::string renderProfilePage(const PageAssets& assets, const SpeedscopeProfile& profile,
                              const std::string& title);

} // namespace ovk::capture
