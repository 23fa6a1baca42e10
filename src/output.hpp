#pragma once

#include <string_view>

namespace quill_gauge {

/// Writes all of `text` to `fd`, retrying short writes and waiting while a non-blocking `fd` is
/// full; returns 0 or the errno value of the failure.
int write_all(int fd, std::string_view text);

/// Writes `text` to standard output; a failure is thrown as the general error
/// (`Error::reader_gone` when the reader has gone).
void write_stdout(std::string_view text);

}  // namespace quill_gauge
