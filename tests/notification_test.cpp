/*
 * Pins the text of the update notification, from selected counts to the finished message. The
 * first test takes counts and options through report_entries to the body, then checks that body
 * against the report line built from the same input. The second starts from ready-made entries and
 * varies only the body format, so the other fields must stay the same.
 */
#include "notification.hpp"

#include <gtest/gtest.h>

#include "report.hpp"

namespace quill_gauge {
namespace {

TEST(NotificationBody, OneLinePerEntryInReportOrder) {
  const Cli short_names{.short_ = true};
  // Input order differs from count order on purpose: 30, 10, 20 must come out as 10, 20, 30.
  const std::vector<std::tuple<Cli, Counts, std::string>> cases = {
      {Cli{}, {{"Alpha Beta", 12}}, "Alpha Beta : 12"},
      {Cli{}, {{"A x", 30}, {"B x", 10}, {"C x", 20}}, "B x : 10\nC x : 20\nA x : 30"},
      {short_names, {{"A x", 30}, {"B x", 10}, {"Solo", 20}}, "B : 10\nSolo : 20\nA : 30"},
      {Cli{.names = std::vector<std::string>{"zzz"}}, {{"A x", 1}}, ""},
      {Cli{}, {}, ""},
      // A name's newline would read as a second entry.
      {Cli{}, {{"A\nB x", 1}, {"C\x1b x", 2}}, "A\\nB x : 1\nC\\x1b x : 2"},
  };
  for (const auto& [cli, counts, body] : cases) {
    SCOPED_TRACE(body);
    const auto entries = report_entries(cli, counts);
    EXPECT_EQ(notification_body(entries), body);
    // The same entries as the report line, joined differently.
    std::string as_line = body;
    // Only separators are real newlines here, since one inside a name is already a backslash and
    // an n; the replacement holds none, so the loop ends.
    for (size_t at; (at = as_line.find('\n')) != std::string::npos;) as_line.replace(at, 1, ", ");
    std::string line;
    report_line(cli, counts, [&](std::string_view piece) { line += piece; });
    // The line ends in a newline even without entries, so an empty body pairs with "\n".
    EXPECT_EQ(line, as_line + "\n");
  }
}

TEST(UpdateNotification, CarriesTheEightArgumentsWithTheBodyAsTheServiceShowsIt) {
  const std::vector<ReportEntry> entries = {{"TOLEM<&>Co", 10}, {"a&amp;b \"'c'\"", 11}};
  const std::vector<std::pair<BodyFormat, std::string>> cases = {
      {BodyFormat::Text, "TOLEM<&>Co : 10\na&amp;b \"'c'\" : 11"},
      // Only what markup would read as a tag or an entity is escaped.
      {BodyFormat::Markup, "TOLEM&lt;&amp;&gt;Co : 10\na&amp;amp;b \"'c'\" : 11"},
  };
  for (const auto& [format, body] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(update_notification(entries, format),
              (Notification{.app_name = "quill-gauger",
                            .replaces_id = 0,
                            .app_icon = "dialog-information",
                            .summary = "Signatures were updated!",
                            .body = body,
                            .actions = {},
                            .hints = {},
                            .expire_timeout = 5000}));
  }
}

}  // namespace
}  // namespace quill_gauge
