#pragma once

#include <string_view>

namespace quill_gauge {

/// Writes all of `text` to `fd`, retrying short writes; returns 0 or the errno value of the
/// failure.
int write_all(int fd, std::string_view text);

/// Writes `text` to standard output; a failure is thrown as the general error (EPIPE in its code
/// when the reader has gone).
void write_stdout(std::string_view text);

}  // namespace quill_gauge
