#include "WideText.h"

#include <QString>

namespace ovk::capture {

// QString converts through UTF-8 whatever the C++ locale says, which the
// standard library's own wide conversions do not.
std::wstring toWide(const std::string& text) {
  return QString::fromStdString(text).toStdWString();
}

std::string toUtf8(const std::wstring& text) {
  return QString::fromStdWString(text).toStdString();
}

} // namespace ovk::capture
