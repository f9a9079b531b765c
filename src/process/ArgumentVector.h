// A null-terminated vector of C strings (an argv or an envp), built before a
// fork: the child may only read it.
#pragma once

#include <string>
#include <vector>

namespace ovk::process {

class ArgumentVector {
public:
  explicit ArgumentVector(std::vector<std::string> items) : items_(std::move(items)) {
    pointers_.reserve(items_.size() + 1);
    for (std::string& item : items_)
      pointers_.push_back(item.data());
    pointers_.push_back(nullptr);
  }
  ArgumentVector(const ArgumentVector&) = delete;
  ArgumentVector& operator=(const ArgumentVector&) = delete;

  char* const* get() const { return pointers_.data(); }
  const std::vector<std::string>& items() const { return items_; }

private:
  std::vector<std::string> items_;
  std::vector<char*> pointers_;
};

} // namespace ovk::process
