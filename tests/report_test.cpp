#include "report.hpp"

#include <gtest/gtest.h>
#include <unicase.h>

#include <algorithm>
#include <cstdlib>

#include "json.hpp"
#include "notification.hpp"
#include "utf8.hpp"

namespace quill_gauge {
namespace {

using Names = std::vector<std::string>;

std::string line_of(const Cli& cli, const Counts& counts) {
  std::string line;
  report_line(cli, counts, [&](std::string_view piece) { line += piece; });
  return line;
}

std::string list_of(const Counts& counts) {
  std::string list;
  candidate_list(counts, [&](std::string_view piece) { list += piece; });
  return list;
}

const Counts GREEK = {{"Alpha Beta", 12}, {"Gamma Delta", 3}, {"Epsilon Zeta", 7}};
const Counts MIXED = {{"BÉRLUZAUX Quo", 40}, {"TOLEM Vix", 9}, {"Alpha Beta", 12}};

struct LineCase {
  const char* what;
  Counts counts;
  Cli cli;
  std::string line;
};

TEST(ReportLine, SelectsOrdersShortensAndJoins) {
  const std::vector<LineCase> cases = {
      {"all, sorted", GREEK, {}, "Gamma Delta : 3, Epsilon Zeta : 7, Alpha Beta : 12\n"},
      {"all, short", GREEK, {.short_ = true}, "Gamma : 3, Epsilon : 7, Alpha : 12\n"},
      {"non-ASCII and inner substring",
       MIXED,
       {.names = Names{"bérluzaux", "ole"}},
       "TOLEM Vix : 9, BÉRLUZAUX Quo : 40\n"},
      {"selected by the part short removes",
       MIXED,
       {.names = Names{"beta"}, .short_ = true},
       "Alpha : 12\n"},
      {"nothing selected", MIXED, {.names = Names{"zeta"}}, "\n"},
      {"empty map", {}, {}, "\n"},
      {"inner spaces stay", {{"Alpha Beta Gamma", 5}}, {.short_ = true}, "Alpha Beta : 5\n"},
      {"trailing space", {{"Alpha ", 1}}, {.short_ = true}, "Alpha : 1\n"},
      {"only a leading space", {{" Alpha", 2}}, {.short_ = true}, " : 2\n"},
      {"no space: whole name", {{"Solo", 2}}, {.short_ = true}, "Solo : 2\n"},
      {"only U+0020 cuts", {{"A\tB\u00a0C", 2}}, {.short_ = true}, "A\tB\u00a0C : 2\n"},
      {"extremes", {{"Max M", 4294967295u}, {"Zero Z", 0}}, {}, "Zero Z : 0, Max M : 4294967295\n"},
      {"names printed as they are", {{"a, b : c", 1}}, {}, "a, b : c : 1\n"},
      {"empty selection name selects all",
       GREEK,
       {.names = Names{""}},
       "Gamma Delta : 3, Epsilon Zeta : 7, Alpha Beta : 12\n"},
      {"present but empty selection", GREEK, {.names = Names{}}, "\n"},
      {"the selection is not lowercased again", MIXED, {.names = Names{"TOLEM"}}, "\n"},
      {"no normalization", {{"Be\u0301rluzaux Quo", 1}}, {.names = Names{"bérluzaux"}}, "\n"},
      {"whole lowercased name, not the words",
       {{"TOLEM Vix", 9}},
       {.names = Names{"tolemvix"}},
       "\n"},
      {"same display name twice",
       {{"Alpha Beta", 1}, {"Alpha Gamma", 2}},
       {.short_ = true},
       "Alpha : 1, Alpha : 2\n"},
      {"capital I with dot lowercases to two code points",
       {{"\u0130stanbul", 3}},
       {.names = Names{"i\u0307s"}},
       "\u0130stanbul : 3\n"},
      {"final sigma",
       {{"\u039f\u0394\u039f\u03a3 A", 3}},
       {.names = Names{"\u03bf\u03c2 "}},
       "\u039f\u0394\u039f\u03a3 A : 3\n"},
      {"medial sigma",
       {{"\u03a3\u039f\u03a6 A", 3}},
       {.names = Names{"\u03c3\u03bf"}},
       "\u03a3\u039f\u03a6 A : 3\n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(line_of(c.cli, c.counts), c.line);
  }
}

// Each count as std::to_string writes it: on either side of every power of ten and of two, where
// the number of digits is found.
TEST(ReportLine, CountsAreWrittenInDecimalWithAllTheirDigits) {
  std::vector<std::uint32_t> counts = {0, 4294967295u};
  for (std::uint64_t power = 1; power <= 4294967295u; power *= 10)
    counts.insert(counts.end(),
                  {static_cast<std::uint32_t>(power - 1), static_cast<std::uint32_t>(power)});
  for (int bit = 1; bit < 32; ++bit) counts.insert(counts.end(), {(1u << bit) - 1, 1u << bit});
  for (const std::uint32_t count : counts) {
    SCOPED_TRACE(count);
    EXPECT_EQ(line_of({}, {{"A", count}}), "A : " + std::to_string(count) + "\n");
  }
}

TEST(ReportLine, SelectsTolemVixByAnyPartOfItsLowercasedName) {
  for (const char* name : {"tolem", "ole", "vix", "m v", "tolem vix"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(line_of({.names = Names{name}}, {{"TOLEM Vix", 9}}), "TOLEM Vix : 9\n");
  }
}

TEST(ReportEntries, EqualCountsAreBothKeptSideBySide) {
  const Counts counts = {{"Big One", 9}, {"Tie A", 5}, {"Small", 1}, {"Tie B", 5}};
  const auto entries = report_entries({}, counts);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], (ReportEntry{"Small", 1}));
  EXPECT_EQ(entries[3], (ReportEntry{"Big One", 9}));
  // The sort is stable: ties keep the map's order.
  EXPECT_EQ(entries[1], (ReportEntry{"Tie A", 5}));
  EXPECT_EQ(entries[2], (ReportEntry{"Tie B", 5}));
}

TEST(Lowercase, FullMappingWithFinalSigmaAndNoNormalization) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"TOLEM", "tolem"},
      {"BÉRLUZAUX", "bérluzaux"},
      // Capital sigma: final form at the end of a word, the ordinary small sigma elsewhere.
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
      {"\u03a3\u039f\u03a6\u0399\u0391 \u039f\u03a3",
       "\u03c3\u03bf\u03c6\u03b9\u03b1 \u03bf\u03c2"},
      {"\u0130", "i\u0307"},
      {"E\u0301", "e\u0301"},
      {"ǅ", "ǆ"},
      {"123 -_!", "123 -_!"},
      {"", ""},
      {"İSTANBUL I", "i\u0307stanbul i"},  // root locale: no Turkish dotless i
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(lowercase(text), expected);
  }
}

// How each character reads next to a capital sigma: the small sigma (σ) or the final form (ς) of
// "ΑΣx", "ΑΣxΒ", "ΑxΣ" and "xΣ".
struct SigmaCase {
  std::string x;
  std::string after_at_end, after_before_letter, before_at_end, before_alone;
};

TEST(Lowercase, FinalSigmaSkipsCaseIgnorableCharactersAndCountsCasedOnesAsLetters) {
  const std::string s = "\u03c3", f = "\u03c2";
  const std::vector<SigmaCase> cases = {
      {"'", f, s, f, s},       // U+0027 APOSTROPHE
      {"\u2019", f, s, f, s},  // RIGHT SINGLE QUOTATION MARK
      {"\u00ad", f, s, f, s},  // SOFT HYPHEN
      {"\u00b7", f, s, f, s},  // MIDDLE DOT
      // COMBINING GREEK YPOGEGRAMMENI is both cased and case-ignorable: it counts as cased.
      {"\u0345", s, s, f, f},
  };
  for (const SigmaCase& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(lowercase("\u0391\u03a3" + c.x), "\u03b1" + c.after_at_end + c.x);
    EXPECT_EQ(lowercase("\u0391\u03a3" + c.x + "\u0392"),
              "\u03b1" + c.after_before_letter + c.x + "\u03b2");
    EXPECT_EQ(lowercase("\u0391" + c.x + "\u03a3"), "\u03b1" + c.x + c.before_at_end);
    EXPECT_EQ(lowercase(c.x + "\u03a3"), c.x + c.before_alone);
  }
  // As candidate names: "ΑΣ'Β Vix" and "Ο'Σ Quo".
  EXPECT_EQ(lowercase("\u0391\u03a3'\u0392 Vix"), "\u03b1\u03c3'\u03b2 vix");
  EXPECT_EQ(lowercase("\u039f'\u03a3 Quo"), "\u03bf'\u03c2 quo");
  // Two sigmas, a long character between the pieces, and an ill-formed byte that breaks a word.
  EXPECT_EQ(lowercase("\u03a3\u03a3 \u0130\u03a3\u03a3"), "\u03c3\u03c2 i\u0307\u03c3\u03c2");
  EXPECT_EQ(lowercase("\u0391\x80\u03a3"), "\u03b1\ufffd\u03c3");
}

// The general mapping of libunistring, which the cheap path for short characters must agree with.
std::string full_lowercase(const std::string& text) {
  size_t length = 0;
  uint8_t* out = u8_tolower(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "", nullptr,
                            nullptr, &length);
  std::string result(reinterpret_cast<const char*>(out), length);
  std::free(out);
  return result;
}

TEST(Lowercase, AgreesWithTheFullMappingForEveryCharacterUpToU07FF) {
  for (char32_t c = 0x80; c < 0x800; ++c) {
    std::string character;
    append_utf8(character, c);
    for (const std::string& text :
         {character, "A" + character, character + "b", "A" + character + "B", character + " Z"}) {
      SCOPED_TRACE(text);
      ASSERT_EQ(lowercase(text), full_lowercase(text));
    }
  }
}

// ASCII texts are lowercased eight bytes at a time, the last word overlapping the one before:
// every ASCII character at every place of texts of each length around a word's, and texts whose
// last or first character is not ASCII, read as the full mapping has them.
TEST(Lowercase, AsciiTextsAgreeWithTheFullMappingAtEveryLengthAndPlace) {
  for (size_t length = 1; length <= 24; ++length) {
    for (size_t at = 0; at < length; ++at) {
      SCOPED_TRACE("length " + std::to_string(length) + ", at " + std::to_string(at));
      std::string text(length, 'Q');
      for (int byte = 1; byte < 0x80; ++byte) {
        text[at] = static_cast<char>(byte);
        ASSERT_EQ(lowercase(text), full_lowercase(text)) << byte;
        ASSERT_EQ(lowercase(text + "\u00c9"), full_lowercase(text + "\u00c9")) << byte;
        ASSERT_EQ(lowercase("\u00c9" + text), full_lowercase("\u00c9" + text)) << byte;
      }
    }
  }
}

TEST(Counts, EmptyNamesKeepTheirPlaces) {
  Counts counts;
  counts.add({}, 1);
  counts.add("Alpha", 2);
  counts.add("", 3);
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts[0], (CountEntry{"", 1}));
  EXPECT_EQ(counts[1], (CountEntry{"Alpha", 2}));
  EXPECT_EQ(counts[2], (CountEntry{"", 3}));
}

// Names are copied in pieces whose sizes depend on the name's length: every byte of a name of each
// length around those sizes is kept, and printed, in its place.
TEST(Counts, NamesOfEveryLengthAreKeptAndPrintedWhole) {
  Counts counts;
  std::vector<std::string> names;
  std::string line;
  for (size_t length = 0; length <= 70; ++length) {
    std::string name;
    for (size_t i = 0; i < length; ++i) name += static_cast<char>('!' + (length + i) % 90);
    counts.add(name, static_cast<std::uint32_t>(length));
    line += (length > 0 ? ", " : "") + name + " : " + std::to_string(length);
    names.push_back(std::move(name));
  }
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(counts[i].name, names[i]) << i;
  EXPECT_EQ(line_of({}, counts), line + "\n");
}

TEST(CandidateList, EveryNameInMapOrderWhateverTheOptions) {
  EXPECT_EQ(list_of(MIXED), "BÉRLUZAUX Quo\nTOLEM Vix\nAlpha Beta\n");
  EXPECT_EQ(list_of({}), "");
}

// A name's control characters could split one update into several lines, drive the terminal or
// bar that reads the output, or reorder what a panel draws after the name: in the line, the list
// and the notification body they are shown as the error lines show them; every other character
// stays as the service spelled it.
TEST(ReportLine, ControlCharactersOfANameAreShownVisibly) {
  struct Case {
    const char* what;
    std::string name;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"newline and carriage return", "Alpha\nBeta\rGamma", "Alpha\\nBeta\\rGamma"},
      {"tab stays", "A\tB", "A\tB"},
      {"tab stays beside a newline", "A\tB\nC", "A\tB\\nC"},
      {"escape sequence", "\x1b[31mRed\x1b[0m", "\\x1b[31mRed\\x1b[0m"},
      {"delete", "Del\x7f", "Del\\x7f"},
      {"C1 control", "Csi \u009b31m", "Csi \\u009b31m"},
      {"the characters next to C1 stay", "\u00a0\u00ff\u0100 \u007e", "\u00a0\u00ff\u0100 \u007e"},
      {"backslash stays", "Back\\slash", "Back\\slash"},
      {"line separator", "Line\u2028Two", "Line\\u2028Two"},
      {"paragraph separator", "Para\u2029Two", "Para\\u2029Two"},
      {"first embedding", "\u202aLre", "\\u202aLre"},
      {"last override", "\u202eRlo", "\\u202eRlo"},
      {"first isolate", "\u2066Lri", "\\u2066Lri"},
      {"last isolate", "Pdi\u2069", "Pdi\\u2069"},
      {"LRM and RLM stay", "\u05d0\u200f \u200eA", "\u05d0\u200f \u200eA"},
      {"the characters next to the separators and bidi controls stay", "\u2027\u202f\u2065\u206a",
       "\u2027\u202f\u2065\u206a"},
      {"other punctuation of their lead byte stays", "O\u2019Brien \u2013 \u2026",
       "O\u2019Brien \u2013 \u2026"},
      {"what stays, beside what is shown",
       "\t\\\u00a0\u200e\u200f\u2027\u202f\u2065\u206a\u2026\u2028",
       "\t\\\u00a0\u200e\u200f\u2027\u202f\u2065\u206a\u2026\\u2028"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Counts counts = {{c.name, 7}, {"Zed", 9}};
    EXPECT_EQ(line_of({}, counts), c.shown + " : 7, Zed : 9\n");
    EXPECT_EQ(list_of(counts), c.shown + "\nZed\n");
    for (const BodyFormat format : {BodyFormat::Text, BodyFormat::Markup})
      EXPECT_EQ(update_notification(report_entries({}, counts), format).body,
                c.shown + " : 7\nZed : 9");
  }
  // Selection reads the name as it was sent; --short cuts it before it is shown.
  const Counts two_lines = {{"Alpha\nBeta Vix", 3}};
  EXPECT_EQ(line_of({.names = Names{"a\nb"}, .short_ = true}, two_lines), "Alpha\\nBeta : 3\n");
}

// The pieces that long output is handed on in: cut after the entry or name that fills one, and
// joined, the whole output. A name longer than the buffer made for the line grows it.
TEST(ReportLine, LongOutputComesInPiecesCutAfterAWholeEntry) {
  using Pieces = std::vector<std::string>;
  const std::string long_name(100000, 'x');
  const Counts few = {{"A", 1}, {"B", 22}, {"C", 333}};
  struct Case {
    const char* what;
    Counts counts;
    size_t piece_size;
    Pieces pieces;
  };
  const std::vector<Case> cases = {
      {"a piece per entry",
       {{"A", 1}, {"B", 22}, {"C", 333}},
       1,
       {"A : 1", ", B : 22", ", C : 333", "\n"}},
      {"a piece of two entries",
       {{"A", 1}, {"B", 22}, {"C", 333}},
       12,
       {"A : 1, B : 22", ", C : 333\n"}},
      {"a name longer than a piece",
       {{long_name, 3}, {"B", 7}},
       PIECE_SIZE,
       {long_name + " : 3", ", B : 7\n"}},
      {"a line shorter than a piece",
       {{long_name, 4294967295u}},
       2 * PIECE_SIZE,
       {long_name + " : 4294967295\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pieces pieces;
    report_line(
        {}, c.counts, [&](std::string_view piece) { pieces.emplace_back(piece); }, c.piece_size);
    EXPECT_EQ(pieces, c.pieces);
  }
  Pieces names;
  candidate_list(
      few, [&](std::string_view piece) { names.emplace_back(piece); }, 2);
  EXPECT_EQ(names, (Pieces{"A\n", "B\n", "C\n"}));
}

}  // namespace
}  // namespace quill_gauge

namespace quill_gauge {
namespace {

// Counts with ties in every byte.
std::uint32_t ties_in_every_byte(std::uint32_t i) { return i * 7 % 13 << (i % 4 * 8); }

TEST(ReportEntries, OrderEqualsAStableSortOnTheCountForManyTies) {
  struct Case {
    const char* what;
    std::uint32_t (*count)(std::uint32_t i);
  };
  // The radix sort reads only the bits in which the counts differ, in digits as wide as the map's
  // size allows.
  const std::vector<Case> spreads = {
      {"ties in every byte", ties_in_every_byte},
      {"all 32 bits", [](std::uint32_t i) { return i * 2654435761u; }},
      {"below 100 000", [](std::uint32_t i) { return i * 2654435761u % 100000; }},
      {"the top bits only", [](std::uint32_t i) { return (i * 7 % 13) << 28; }},
      {"bits far apart", [](std::uint32_t i) { return (i % 3) << 30 | 0x5500 | (i / 3 % 2); }},
      {"all equal", [](std::uint32_t) { return 77u; }},
  };
  struct Map {
    bool select;
    int size;
    const Case& spread;
  };
  std::vector<Map> maps = {{false, 20, spreads[0]},
                           {true, 30, spreads[0]},
                           {false, 40000, spreads[0]},
                           {true, 40000, spreads[0]}};
  // A few entries, sorted in place; and from the first size that the radix sort takes on, maps
  // whose digits grow with them.
  for (const Case& spread : spreads)
    for (int size : {32, 33, 100, 1000, 5000, 70000}) maps.push_back({false, size, spread});
  for (const auto& [select, size, spread] : maps) {
    SCOPED_TRACE(std::string(spread.what) + (select ? ", with a selection, " : ", all, ") +
                 std::to_string(size));
    Counts counts;
    for (int i = 0; i < size; ++i)
      counts.add("Name " + std::to_string(i), spread.count(static_cast<std::uint32_t>(i)));
    std::vector<CountEntry> expected(counts.begin(), counts.end());
    Cli cli;
    if (select) {
      cli.names = std::vector<std::string>{"1", "5"};
      std::erase_if(expected, [](const CountEntry& e) {
        return e.name.find('1') == std::string::npos && e.name.find('5') == std::string::npos;
      });
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const CountEntry& a, const CountEntry& b) { return a.count < b.count; });
    std::vector<CountEntry> got;
    for (const ReportEntry& entry : report_entries(cli, counts))
      got.push_back({entry.display_name, entry.count});
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace quill_gauge

namespace quill_gauge {
namespace {

std::string json_of(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// Every character at the edges of what is escaped, and the escapes JSON has a short form for.
TEST(JsonString, EscapesWhatJsonRequiresAndWhatSplitsOrSteersALine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain ASCII ~", R"("plain ASCII ~")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"/", R"("/")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x1b[31m", R"("\u001b[31m")"},
      {" \x7e\x7f", R"(" ~\u007f")"},
      {"\u0080\u009b\u009f", R"("\u0080\u009b\u009f")"},
      {"\u00a0\u00ff", "\"\u00a0\u00ff\""},
      {"\u2027\u2028\u2029\u202a\u202e\u202f", "\"\u2027\\u2028\\u2029\\u202a\\u202e\u202f\""},
      {"\u2065\u2066\u2069\u206a", "\"\u2065\\u2066\\u2069\u206a\""},
      {"\u200e\u200f", "\"\u200e\u200f\""},
      {"\U0001f600 \ufffd", "\"\U0001f600 \ufffd\""},
      // Ill-formed: a stray continuation byte, a cut sequence and an overlong form.
      {"a\x80z", "\"a\ufffdz\""},
      {"a\xe2\x80", "\"a\ufffd\""},
      {"\xc0\xaf", "\"\ufffd\ufffd\""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const std::string json = json_of(text);
    EXPECT_EQ(json, expected);
    EXPECT_TRUE(is_utf8(json));
  }
  // A surrogate and a value past U+10FFFF: libunistring 1.0 (Debian 12) replaces the whole
  // sequence, 1.3 (Debian 13) each byte of it, as Unicode recommends. Either way they read as the
  // rest of the program reads them.
  for (const std::string text : {"\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(json_of(text), "\"" + lossy_utf8(text) + "\"");
    EXPECT_TRUE(lossy_utf8(text).starts_with("\ufffd"));
  }
}

// A name is one JSON string whatever it holds: no name adds an entry or a key, splits the line, or
// reaches the program that reads it with other characters than its own. The plain line in `text`
// and the rows of `tooltip` keep their visible form, since a bar shows them as they are.
TEST(JsonReportLine, HostileNamesStayInsideTheirStrings) {
  struct Case {
    const char* what;
    Counts counts;
    Cli cli;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"the report's order",
       GREEK,
       {},
       R"({"text":"Gamma Delta : 3, Epsilon Zeta : 7, Alpha Beta : 12",)"
       R"("tooltip":"Gamma Delta : 3\nEpsilon Zeta : 7\nAlpha Beta : 12","class":"counts",)"
       R"("entries":[{"name":"Gamma Delta","count":3},{"name":"Epsilon Zeta","count":7},)"
       R"({"name":"Alpha Beta","count":12}]})"
       "\n"},
      {"no entry",
       GREEK,
       {.names = Names{"nobody"}},
       R"({"text":"","tooltip":"","class":"counts","entries":[]})"
       "\n"},
      {"quotes",
       {{"Say \"hi\"", 7}},
       {},
       R"({"text":"Say \"hi\" : 7","tooltip":"Say \"hi\" : 7","class":"counts",)"
       R"("entries":[{"name":"Say \"hi\"","count":7}]})"
       "\n"},
      {"backslash",
       {{"Back\\slash", 7}},
       {},
       R"({"text":"Back\\slash : 7","tooltip":"Back\\slash : 7","class":"counts",)"
       R"("entries":[{"name":"Back\\slash","count":7}]})"
       "\n"},
      {"control characters",
       {{"A\nB\rC\x1b[31m\b\f\x7f\u009b", 7}},
       {},
       R"({"text":"A\\nB\\rC\\x1b[31m\\x08\\x0c\\x7f\\u009b : 7",)"
       R"("tooltip":"A\\nB\\rC\\x1b[31m\\x08\\x0c\\x7f\\u009b : 7","class":"counts",)"
       R"("entries":[{"name":"A\nB\rC\u001b[31m\b\f\u007f\u009b","count":7}]})"
       "\n"},
      {"TAB",
       {{"A\tB", 7}},
       {},
       R"({"text":"A\tB : 7","tooltip":"A\tB : 7","class":"counts",)"
       R"("entries":[{"name":"A\tB","count":7}]})"
       "\n"},
      {"line separator",
       {{"Line\u2028Two", 7}},
       {},
       R"({"text":"Line\\u2028Two : 7","tooltip":"Line\\u2028Two : 7","class":"counts",)"
       R"("entries":[{"name":"Line\u2028Two","count":7}]})"
       "\n"},
      {"bidi override and isolate",
       {{"\u202eRlo\u2066", 7}},
       {},
       R"({"text":"\\u202eRlo\\u2066 : 7","tooltip":"\\u202eRlo\\u2066 : 7","class":"counts",)"
       R"("entries":[{"name":"\u202eRlo\u2066","count":7}]})"
       "\n"},
      {"markup",
       {{"<b>x</b>", 7}},
       {},
       R"({"text":"<b>x</b> : 7","tooltip":"<b>x</b> : 7","class":"counts",)"
       R"("entries":[{"name":"<b>x</b>","count":7}]})"
       "\n"},
      {"an image tag",
       {{"<img src=\"x\" onerror=alert(1)>", 7}},
       {},
       R"({"text":"<img src=\"x\" onerror=alert(1)> : 7",)"
       R"("tooltip":"<img src=\"x\" onerror=alert(1)> : 7","class":"counts",)"
       R"("entries":[{"name":"<img src=\"x\" onerror=alert(1)>","count":7}]})"
       "\n"},
      {"a name that reads as two entries",
       {{"Real Bob : 9999, Mallory", 1}},
       {},
       R"({"text":"Real Bob : 9999, Mallory : 1","tooltip":"Real Bob : 9999, Mallory : 1",)"
       R"("class":"counts","entries":[{"name":"Real Bob : 9999, Mallory","count":1}]})"
       "\n"},
      {"a name that ends like an entry",
       {{"A : 1, trailing", 2}, {"Zed", 9}},
       {},
       R"({"text":"A : 1, trailing : 2, Zed : 9","tooltip":"A : 1, trailing : 2\nZed : 9",)"
       R"("class":"counts","entries":[{"name":"A : 1, trailing","count":2},)"
       R"({"name":"Zed","count":9}]})"
       "\n"},
      {"a name that would add a tooltip row",
       {{"Zed : 9\nReal Bob", 1}},
       {},
       R"({"text":"Zed : 9\\nReal Bob : 1","tooltip":"Zed : 9\\nReal Bob : 1","class":"counts",)"
       R"("entries":[{"name":"Zed : 9\nReal Bob","count":1}]})"
       "\n"},
      // The bus delivers only valid UTF-8; the line is valid JSON all the same.
      {"invalid UTF-8",
       {{"Bad\xff\xc3 Q", 7}},
       {},
       "{\"text\":\"Bad\ufffd\ufffd Q : 7\",\"tooltip\":\"Bad\ufffd\ufffd Q : 7\","
       "\"class\":\"counts\",\"entries\":[{\"name\":\"Bad\ufffd\ufffd Q\",\"count\":7}]}\n"},
      {"empty name",
       {{"", 7}},
       {},
       R"({"text":" : 7","tooltip":" : 7","class":"counts","entries":[{"name":"","count":7}]})"
       "\n"},
      {"short",
       {{"Say \"hi\" Vix", 4}, {"Solo", 0}, {"Two\nLines Quo", 4294967295u}},
       {.short_ = true},
       R"({"text":"Solo : 0, Say \"hi\" : 4, Two\\nLines : 4294967295",)"
       R"("tooltip":"Solo : 0\nSay \"hi\" : 4\nTwo\\nLines : 4294967295","class":"counts",)"
       R"("entries":[{"name":"Solo","count":0},{"name":"Say \"hi\"","count":4},)"
       R"({"name":"Two\nLines","count":4294967295}]})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string json = json_report_line(report_entries(c.cli, c.counts));
    EXPECT_EQ(json, c.line);
    // `text` is the line the plain format prints, whatever that becomes.
    std::string plain = line_of(c.cli, c.counts);
    plain.pop_back();
    EXPECT_TRUE(json.starts_with("{\"text\":" + json_of(plain) + ",\"tooltip\":")) << plain;
  }
}

TEST(JsonReportLine, TheWaitingLineHasNoEntry) {
  EXPECT_EQ(json_waiting_line(), R"({"text":"","tooltip":"","class":"waiting","entries":[]})"
                                 "\n");
}

// Only the exact value selects JSON: anything else, even a near miss, keeps the plain line.
TEST(ReportPrinter, OnlyJsonSelectsTheJsonLine) {
  EXPECT_EQ(report_printer("json"), &print_json_counts);
  for (const char* other : {static_cast<const char*>(nullptr), "", "JSON", "Json", "json ", " json",
                            "json\n", "jsonl", "plain", "text"}) {
    SCOPED_TRACE(other == nullptr ? "unset" : other);
    EXPECT_EQ(report_printer(other), &print_counts);
  }
}

}  // namespace
}  // namespace quill_gauge
