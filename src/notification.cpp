#include "notification.hpp"

#include "error.hpp"

namespace quill_gauge {

std::string notification_body(std::span<const ReportEntry> entries) {
  std::string body;
  for (const ReportEntry& entry : entries) {
    if (&entry != entries.data()) body += '\n';
    append_entry(body, entry);
  }
  return body;
}

std::string markup_escaped(std::string_view text) {
  // Sized first: a body of many names is not copied as it grows.
  size_t size = text.size();
  for (const char c : text) size += c == '&' ? 4 : c == '<' || c == '>' ? 3 : 0;
  std::string escaped;
  escaped.reserve(size);
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

Notification update_notification(std::span<const ReportEntry> entries, BodyFormat format) {
  std::string body = notification_body(entries);
  if (format == BodyFormat::Markup) body = markup_escaped(body);
  return Notification{.app_name = "quill-gauger",
                      // 0: every update raises a notification of its own.
                      .replaces_id = 0,
                      .app_icon = "dialog-information",
                      .summary = "Signatures were updated!",
                      .body = std::move(body),
                      .actions = {},
                      .hints = {},
                      .expire_timeout = 5000};
}

void check_fits(const Notification& n) {
  // The header (names, signature, and the sender that the bus adds) and the fixed fields take far
  // less than this; each text adds its length, a NUL and at most 7 bytes of length and padding.
  size_t size = 1024;
  const auto add = [&](const std::string& text) { size += text.size() + 8; };
  for (const std::string* text : {&n.app_name, &n.app_icon, &n.summary, &n.body}) add(*text);
  for (const std::string& action : n.actions) add(action);
  for (const auto& [key, value] : n.hints) {
    add(key);
    add(value);
    // The variant's signature and the entry's alignment.
    size += 8;
  }
  if (size <= MESSAGE_SIZE_MAX) return;
  throw Error("failed to call Notify: the call would take " + std::to_string(size) +
              " bytes, more than the " + std::to_string(MESSAGE_SIZE_MAX) +
              " that a D-Bus message may hold");
}

}  // namespace quill_gauge
