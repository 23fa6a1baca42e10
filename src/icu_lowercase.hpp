#pragma once

#include <unicode/ucasemap.h>

#include <memory>
#include <string>
#include <string_view>

namespace quill_gauge {

/// ICU's root-locale full lowercase mapping, with ICU loaded when this is made: linking it would
/// cost every start of the program, also the many that lowercase nothing but ASCII.
class IcuLowercase {
 public:
  /// Loads ICU and opens a root-locale case map; throws the general error when either fails.
  IcuLowercase();

  /// Writes the lowercase form of UTF-8 `text` (Final_Sigma included, no normalization) to `out`.
  void lowercase(std::string_view text, std::string& out) const;

 private:
  struct LibraryClose {
    void operator()(void* library) const;
  };
  struct CaseMapClose {
    decltype(&ucasemap_close) close;
    void operator()(UCaseMap* map) const { close(map); }
  };

  std::unique_ptr<void, LibraryClose> library_;
  decltype(&ucasemap_utf8ToLower) to_lower_ = nullptr;
  decltype(&u_errorName) error_name_ = nullptr;
  std::unique_ptr<UCaseMap, CaseMapClose> map_;
};

}  // namespace quill_gauge
