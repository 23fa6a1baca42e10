#include "icu_lowercase.hpp"

#include <dlfcn.h>
#include <unicode/uvernum.h>

#include "error.hpp"

namespace quill_gauge {
namespace {

// ICU's headers rename every function after the version (ucasemap_open becomes
// ucasemap_open_72); the names to look up are those renamed ones.
#define QUILL_GAUGE_STRING(x) #x
#define QUILL_GAUGE_SYMBOL(name) QUILL_GAUGE_STRING(name)

constexpr const char* LIBRARY = "libicuuc.so." U_ICU_VERSION_SHORT;

template <typename F>
F symbol(void* library, const char* name) {
  void* found = dlsym(library, name);
  if (found == nullptr)
    throw Error(std::string("failed to load ICU: ") + LIBRARY + " has no " + name);
  return reinterpret_cast<F>(found);
}

}  // namespace

void IcuLowercase::LibraryClose::operator()(void* library) const { (void)dlclose(library); }

IcuLowercase::IcuLowercase() {
  library_.reset(dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL));
  if (!library_) throw Error(std::string("failed to load ICU: ") + dlerror());
  const auto open =
      symbol<decltype(&ucasemap_open)>(library_.get(), QUILL_GAUGE_SYMBOL(ucasemap_open));
  const auto close =
      symbol<decltype(&ucasemap_close)>(library_.get(), QUILL_GAUGE_SYMBOL(ucasemap_close));
  to_lower_ = symbol<decltype(&ucasemap_utf8ToLower)>(library_.get(),
                                                      QUILL_GAUGE_SYMBOL(ucasemap_utf8ToLower));
  error_name_ = symbol<decltype(&u_errorName)>(library_.get(), QUILL_GAUGE_SYMBOL(u_errorName));
  UErrorCode status = U_ZERO_ERROR;
  // The root locale "": no language-specific rules such as Turkish dotless i.
  map_ = {open("", U_FOLD_CASE_DEFAULT, &status), CaseMapClose{close}};
  if (U_FAILURE(status))
    throw Error(std::string("failed to open the ICU case map: ") + error_name_(status));
}

void IcuLowercase::lowercase(std::string_view text, std::string& out) const {
  // Lowercase forms can be longer (U+0130 takes two bytes to three): retry with the size ICU asks
  // for.
  out.resize(text.size() * 2 + 8);
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = to_lower_(map_.get(), out.data(), static_cast<int32_t>(out.size()),
                                     text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(length));
      continue;
    }
    if (U_FAILURE(status))
      throw Error(std::string("failed to lowercase a name: ") + error_name_(status));
    out.resize(static_cast<size_t>(length));
    return;
  }
}

}  // namespace quill_gauge
