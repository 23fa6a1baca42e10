#pragma once

namespace quill_gauge {

/// Holds each closed standard descriptor (0, 1, 2) on /dev/null, opened the wrong way round (0 for
/// writing, 1 and 2 for reading) so that using it still fails with EBADF, as a closed one does.
/// Called first thing in `main`: afterwards no descriptor that the program or a library opens can
/// land on 0-2 and receive what was meant for a standard stream.
void hold_closed_standard_streams() noexcept;

}  // namespace quill_gauge
