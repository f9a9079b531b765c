/*
 * Builds a flame-graph page that stands alone in one HTML file. Loading reads seven parts from a
 * folder, drops the source-map references and puts the font into the viewer's style as base64; one
 * unreadable part, or a style without a font reference, fails the whole load. Rendering then joins
 * those parts with the profile's JSON and notes, treating text according to where it lands: HTML
 * text, JSON, or the inside of a script or style element.
 */
#include "report/ProfilePage.h"

#include "io/DescriptorIo.h"
#include "text/WideText.h"

#include <OvkPlatform/OvkPlatform.h>

#include <cerrno>
#include <cstring>

namespace ovk::capture {
namespace {

// The viewer's parts are well under a megabyte each; a part past this is not one.
constexpr std::size_t kPartLimit = std::size_t{64} << 20;

bool readWhole(const std::string& path, std::string& text, std::string& error) {
  if (!ovk::io::readSmallFile(path, text, kPartLimit)) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// A source map is only for the viewer's own developers, and a browser's
// tools would ask for it.
std::string withoutSourceMaps(std::string text) {
  for (const char* marker : {"//# sourceMappingURL=", "/*# sourceMappingURL="}) {
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
      const auto end = text.find('\n', at);
      // Erases up to the newline but keeps it, so the following line stays a line of its own. The
      // next search starts at the same position, because the text after the gap has moved up to
      // it.
      text.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
  }
  return text;
}

// Inside a script or style element only "</" can end it early; "<\/" means
// the same in script and the sequence does not occur in the viewer's style.
std::string inlined(std::string text) {
  // The replacement is three characters long, so the search resumes right after it.
  for (auto at = text.find("</"); at != std::string::npos; at = text.find("</", at + 3))
    text.replace(at, 2, "<\\/");
  return text;
}

// Each three bytes form a 24-bit number cut into four 6-bit digits: "Man" is 0x4D616E, digits 19,
// 22, 5 and 46, giving "TWFu". One or two leftover bytes are padded to four characters with '=',
// so "M" gives "TQ==".
std::string base64(const std::string& bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Adding to i, rather than subtracting from the size, keeps an empty or one-byte input from
  // wrapping the unsigned size.
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16 |
                   static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += {kDigits[n >> 18], kDigits[(n >> 12) & 63], kDigits[(n >> 6) & 63], kDigits[n & 63]};
  }
  if (i + 1 == bytes.size()) {
    const auto n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
    out += {kDigits[n >> 18], kDigits[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const auto n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16 |
                   static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += {kDigits[n >> 18], kDigits[(n >> 12) & 63], kDigits[(n >> 6) & 63], '='};
  }
  return out;
}

// The style names its font by a file beside it; the page carries the font.
bool inlineFont(std::string& style, const std::string& font, std::string& error) {
  const auto at = style.find(".woff2\")");
  const auto start = at == std::string::npos ? at : style.rfind("url(\"", at);
  if (start == std::string::npos) {
    error = "the viewer's style names no font file";
    return false;
  }
  // Eight is the length of the matched ending with its quote and bracket, so the whole reference
  // is replaced: in url("x.woff2") the match is at 6 and the end at 14.
  const auto end = at + 8;
  style.replace(start, end - start, "url(\"data:font/woff2;base64," + base64(font) + "\")");
  return true;
}

// Makes one pass over the source, so the ampersands it adds are not escaped again. Single quotes
// stay as they are, which suits element text and double-quoted attributes, the two places it is
// used for.
std::string htmlEscaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

} // namespace

std::string pageAssetsFolder() {
  return ovk::text::utf8FromWide(OVK::OS::getExecutableDirPath()) + "/page";
}

std::optional<PageAssets> loadPageAssets(const std::string& folder, std::string& error) {
  PageAssets assets;
  std::string font;
  // Pairs each file with the string it fills; the font goes to a local, since it ends up inside
  // viewerStyle.
  const struct {
    const char* name;
    std::string* text;
  } parts[] = {{"speedscope.js", &assets.viewerScript},
               {"speedscope.css", &assets.viewerStyle},
               {"start.js", &assets.startScript},
               {"page.css", &assets.pageStyle},
               {"LICENSE.txt", &assets.licence},
               {"release.txt", &assets.viewerVersion},
               {"font.woff2", &font}};
  for (const auto& part : parts)
    if (!readWhole(folder + "/" + part.name, *part.text, error))
      return std::nullopt;
  assets.viewerVersion = assets.viewerVersion.substr(0, assets.viewerVersion.find('\n'));
  assets.viewerScript = withoutSourceMaps(std::move(assets.viewerScript));
  assets.viewerStyle = withoutSourceMaps(std::move(assets.viewerStyle));
  if (!inlineFont(assets.viewerStyle, font, error))
    return std::nullopt;
  return assets;
}

std::string renderProfilePage(const PageAssets& assets, const SpeedscopeProfile& profile,
                              const std::string& title) {
  std::string notes = "[";
  // A size above 1 means a note already follows the bracket, so commas fall between notes: none
  // give [], two give ["a","b"].
  for (const auto& note : profile.notes)
    notes += (notes.size() > 1 ? "," : "") + jsonString(note);
  notes += "]";
  std::string page;
  page.reserve(profile.json.size() + assets.viewerScript.size() + assets.viewerStyle.size() + 8192);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
          "<meta name=\"generator\" content=\"ovk-capture with " +
          htmlEscaped(assets.viewerVersion) + "\">\n<title>" + htmlEscaped(title) +
          "</title>\n<link rel=\"icon\" href=\"data:,\">\n<style>\n" + inlined(assets.viewerStyle) +
          "\n</style>\n<style>\n" + inlined(assets.pageStyle) + "\n</style>\n</head>\n<body>\n";
  page += "<noscript>This page shows a flame graph of the capture and needs JavaScript. "
          "Report.folded.txt beside it holds the same stacks as text.</noscript>\n";
  // jsonString escapes '<', so neither can end its element.
  page += "<script type=\"application/json\" id=\"ovk-profile\">" + profile.json + "</script>\n";
  page += "<script type=\"application/json\" id=\"ovk-notes\">" + notes + "</script>\n";
  // The start script runs the viewer only where it can draw.
  page += "<script type=\"text/plain\" id=\"ovk-viewer\">\n" + inlined(assets.viewerScript) +
          "\n</script>\n";
  // Comes last so that the profile, notes and viewer elements are already in the document when the
  // browser runs it; their types keep the browser from running those as scripts itself.
  page += "<script>\n" + inlined(assets.startScript) + "\n</script>\n</body>\n</html>\n";
  return page;
}

} // namespace ovk::capture
