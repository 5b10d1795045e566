// The URL record behind the getters (host kinds, null versus empty parts, ports), input that is not valid UTF-8,
// and inputs large enough that quadratic or exponential work, or unbounded output, would show.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "support/url.hpp"

namespace velmora::support {
namespace {

struct RecordCase {
  const char* name;
  const char* input;
  HostKind host_kind;
  // The port as the record stores it: a port equal to the scheme's default reads as absent, so
  // ":443" on https gives nullopt but on http gives 443.
  std::optional<std::uint16_t> port_number;
  // The stored port if there is one, else the scheme's default. It stays absent for schemes
  // without a default, such as file.
  std::optional<std::uint16_t> effective_port;
  bool opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Port 0 is a real port and must not be mistaken for an absent one. The deep-link rows separate
// three host states: "://open" has an opaque host, ":///a" an empty one and ":/a" none at all.
const RecordCase kRecordCases[] = {
    {"site", "https://velmoracampus.com", HostKind::domain, std::nullopt, 443, false, std::nullopt, std::nullopt},
    {"default_port_dropped", "https://velmoracampus.com:443/", HostKind::domain, std::nullopt, 443, false, std::nullopt,
     std::nullopt},
    {"explicit_port", "http://127.0.0.1:8080/", HostKind::ipv4, 8080, 8080, false, std::nullopt, std::nullopt},
    {"port_zero", "http://h:0/", HostKind::domain, 0, 0, false, std::nullopt, std::nullopt},
    {"port_max", "ws://h:65535/", HostKind::domain, 65535, 65535, false, std::nullopt, std::nullopt},
    {"https_port_on_http", "http://h:443/", HostKind::domain, 443, 443, false, std::nullopt, std::nullopt},
    {"ftp_default", "ftp://h:21/", HostKind::domain, std::nullopt, 21, false, std::nullopt, std::nullopt},
    {"ipv6", "http://[::1]/", HostKind::ipv6, std::nullopt, 80, false, std::nullopt, std::nullopt},
    {"deep_link", "velmoracampus-desktop://open/a/b?x=1#top", HostKind::opaque, std::nullopt, std::nullopt, false,
     "x=1", "top"},
    {"deep_link_empty_host", "velmoracampus-desktop:///a", HostKind::empty, std::nullopt, std::nullopt, false,
     std::nullopt, std::nullopt},
    {"deep_link_no_host", "velmoracampus-desktop:/a", HostKind::none, std::nullopt, std::nullopt, false, std::nullopt,
     std::nullopt},
    {"opaque_path", "mailto:a@b", HostKind::none, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt},
    {"empty_query_and_fragment", "https://h/?#", HostKind::domain, std::nullopt, 443, false, "", ""},
    {"file_empty_host", "file:///etc/x", HostKind::empty, std::nullopt, std::nullopt, false, std::nullopt,
     std::nullopt},
    {"file_localhost_is_empty", "file://localhost/x", HostKind::empty, std::nullopt, std::nullopt, false, std::nullopt,
     std::nullopt},
};

class UrlRecord : public testing::TestWithParam<RecordCase> {};

TEST_P(UrlRecord, Fields) {
  const RecordCase& c = GetParam();
  const auto url = Url::parse(c.input);
  // Stops here on a failed parse, because the checks below dereference the optional.
  ASSERT_TRUE(url.has_value()) << c.input;
  EXPECT_EQ(url->host_kind(), c.host_kind);
  // An empty host still counts as a host; only HostKind::none means there is none.
  EXPECT_EQ(url->has_host(), c.host_kind != HostKind::none);
  EXPECT_EQ(url->port_number(), c.port_number);
  EXPECT_EQ(url->effective_port(), c.effective_port);
  EXPECT_EQ(url->has_opaque_path(), c.opaque_path);
  EXPECT_EQ(url->query(), c.query);
  EXPECT_EQ(url->fragment(), c.fragment);
  // Special schemes are those with a default port plus file, which has none. Checking the two
  // functions against each other catches a scheme added to just one of them.
  EXPECT_EQ(url->is_special(), default_port(url->scheme()).has_value() || url->scheme() == "file");
}

std::string record_case_name(const testing::TestParamInfo<RecordCase>& param_info) { return param_info.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, UrlRecord, testing::ValuesIn(kRecordCases), record_case_name);

TEST(UrlDefaultPort, SpecialSchemesOnly) {
  // The lookup is exact and expects a lowercase scheme: "HTTP" gives no port. Uppercase input
  // works in a full parse because the scheme is lowercased there first.
  const struct {
    const char* scheme;
    std::optional<std::uint16_t> port;
  } cases[] = {{"http", 80}, {"https", 443}, {"ws", 80},   {"wss", 443},
               {"ftp", 21},  {"file", {}},   {"HTTP", {}}, {"velmoracampus-desktop", {}},
               {"", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    EXPECT_EQ(default_port(c.scheme), c.port);
  }
}

// Host serialisations the application's checks compare: IPv4 in every number form, IPv6 compressed at the
// first of the longest zero runs of two or more pieces.
TEST(UrlHost, NumericSerialisations) {
  const struct {
    const char* name;
    const char* input;
    const char* hostname;  // nullptr: the parse fails
    HostKind kind;
  } cases[] = {
      {"v4_decimal", "http://192.168.0.1/", "192.168.0.1", HostKind::ipv4},
      {"v4_one_part", "http://3232235521/", "192.168.0.1", HostKind::ipv4},
      {"v4_two_parts", "http://192.11010049/", "192.168.0.1", HostKind::ipv4},
      {"v4_three_parts", "http://192.168.1/", "192.168.0.1", HostKind::ipv4},
      {"v4_hex", "http://0xC0.0XA8.0x0.0x1/", "192.168.0.1", HostKind::ipv4},
      {"v4_octal", "http://0300.0250.0.01/", "192.168.0.1", HostKind::ipv4},
      {"v4_bare_0x", "http://0x.0x.0x.0x/", "0.0.0.0", HostKind::ipv4},
      {"v4_trailing_dot", "http://1.2.3.4./", "1.2.3.4", HostKind::ipv4},
      {"v4_max", "http://4294967295/", "255.255.255.255", HostKind::ipv4},
      {"v4_over_max", "http://4294967296/", nullptr, HostKind::none},
      {"v4_part_over_255", "http://256.1.1.1/", nullptr, HostKind::none},
      {"v4_last_part_too_big", "http://1.2.65536/", nullptr, HostKind::none},
      {"v4_five_parts", "http://1.2.3.4.5/", nullptr, HostKind::none},
      {"v4_bad_octal", "http://09.1/", nullptr, HostKind::none},
      {"v4_number_last_label", "http://foo.0x10/", nullptr, HostKind::none},
      {"v4_long_digits", "http://00000000000000000000000000000001/", "0.0.0.1", HostKind::ipv4},
      {"not_v4_letters_last", "http://1.2.3.x/", "1.2.3.x", HostKind::domain},
      {"v6_loopback", "http://[0:0:0:0:0:0:0:1]/", "[::1]", HostKind::ipv6},
      {"v6_all_zero", "http://[0:0:0:0:0:0:0:0]/", "[::]", HostKind::ipv6},
      {"v6_tie_first_run", "http://[1:0:0:2:0:0:3:4]/", "[1::2:0:0:3:4]", HostKind::ipv6},
      {"v6_longest_run", "http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]", HostKind::ipv6},
      {"v6_single_zero_kept", "http://[1:0:2:0:3:0:4:0]/", "[1:0:2:0:3:0:4:0]", HostKind::ipv6},
      {"v6_trailing_run", "http://[1:2:3:4:5:6:0:0]/", "[1:2:3:4:5:6::]", HostKind::ipv6},
      {"v6_leading_zeros_and_case", "http://[00AB:0::00C]/", "[ab::c]", HostKind::ipv6},
      {"v6_embedded_v4", "http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]", HostKind::ipv6},
      {"v6_embedded_v4_bad", "http://[::ffff:192.168.0.01]/", nullptr, HostKind::none},
      {"v6_two_compressions", "http://[1::2::3]/", nullptr, HostKind::none},
      {"v6_nine_pieces", "http://[1:2:3:4:5:6:7:8:9]/", nullptr, HostKind::none},
      {"v6_unclosed", "http://[::1/", nullptr, HostKind::none},
      {"v6_in_opaque_host", "sc://[0:0::1]/", "[::1]", HostKind::ipv6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto url = Url::parse(c.input);
    // Once this holds, a parsed URL implies a non-null hostname, so the comparison below never
    // reads a null pointer. A mismatch ends the whole test, and the trace names the row.
    ASSERT_EQ(url.has_value(), c.hostname != nullptr);
    if (url) {
      EXPECT_EQ(url->hostname(), c.hostname);
      EXPECT_EQ(url->host_kind(), c.kind);
    }
  }
}

// The setters on the record: null versus empty query, and no effect on opaque paths.
TEST(UrlSetters, RecordEffects) {
  // The steps build on one another: each setter works on the URL left by the one before, so their
  // order matters.
  auto url = Url::parse("https://velmoracampus.com/a?x#f");
  ASSERT_TRUE(url);
  // An empty string removes the query together with its "?", whereas the lone "?" below leaves an
  // empty query that still serialises. The fragment survives both.
  url->set_search("");
  EXPECT_EQ(url->query(), std::nullopt);
  EXPECT_EQ(url->href(), "https://velmoracampus.com/a#f");
  url->set_search("?");
  EXPECT_EQ(url->query(), std::string());
  EXPECT_EQ(url->href(), "https://velmoracampus.com/a?#f");
  // Only the first "?" is taken as the delimiter; the second is data. The apostrophe is encoded as
  // %27 because https is a special scheme.
  url->set_search("??a'b");
  EXPECT_EQ(url->query(), "?a%27b");
  // A special URL with a host cannot have an empty path, so clearing it leaves "/".
  url->set_pathname("");
  EXPECT_EQ(url->pathname(), "/");
  // The literal is \x\..\y. Backslashes separate segments in special URLs, and ".." removes x,
  // which leaves /y.
  url->set_pathname("\\x\\..\\y");
  EXPECT_EQ(url->pathname(), "/y");

  auto opaque = Url::parse("mailto:a@b?x");
  ASSERT_TRUE(opaque);
  opaque->set_pathname("/other");
  EXPECT_EQ(opaque->href(), "mailto:a@b?x");
}

TEST(UrlEquality, ComparesSerialisations) {
  // Scheme and host case, the default port and the missing slash all disappear in parsing, so a
  // equals b. An empty query is still part of the serialisation, which makes c different.
  const auto a = Url::parse("HTTPS://VelmoraCampus.com:443");
  const auto b = Url::parse("https://velmoracampus.com/");
  const auto c = Url::parse("https://velmoracampus.com/?");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(*b == *c);
}

// The input is bytes. Ill-formed UTF-8 reads as U+FFFD, which is percent-encoded in a path and refused in a
// domain.
TEST(UrlBytes, IllFormedUtf8) {
  const struct {
    const char* name;
    std::string input;
    // nullopt means that the parse must fail.
    std::optional<std::string> href;
  } cases[] = {
      {"lone_continuation", "https://h/\x80", "https://h/%EF%BF%BD"},
      {"truncated_sequence", "https://h/\xE2\x82", "https://h/%EF%BF%BD"},
      {"truncated_then_ascii", "https://h/\xE2\x82x", "https://h/%EF%BF%BDx"},
      {"surrogate", "https://h/\xED\xA0\x80", "https://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"overlong", "https://h/\xC0\xAF", "https://h/%EF%BF%BD%EF%BF%BD"},
      {"valid_kept", "https://h/\xC5\x9F", "https://h/%C5%9F"},
      {"in_query", "https://h/?\xFF", "https://h/?%EF%BF%BD"},
      {"in_opaque_host", "sc://\xFF/", "sc://%EF%BF%BD/"},
      {"in_domain", "https://\xFF/", std::nullopt},
      {"percent_encoded_in_domain", "https://%FF/", std::nullopt},
      {"nul_in_path", std::string("https://h/a\0b", 13), "https://h/a%00b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto url = Url::parse(c.input);
    ASSERT_EQ(url.has_value(), c.href.has_value());
    if (url) {
      EXPECT_EQ(url->href(), *c.href);
    }
  }
}

// Large inputs of the shapes that exercise each state's rewinds and rescans. The parse must end, and the
// serialisation stays within the percent-encoding bound of the input's length (every byte at most nine bytes:
// one U+FFFD, encoded).
TEST(UrlBounds, LargeInputs) {
  // 262144 repeats: linear work finishes at once, while quadratic work would need tens of billions
  // of steps and be noticed as a hang.
  constexpr std::size_t kSize = 1 << 18;
  const struct {
    const char* name;
    std::string input;
    // Fixed per shape, so that an early rejection cannot pass as good performance. port_digits
    // must parse because its value is 1 however many zeros lead it.
    bool parses;
  } cases[] = {
      {"at_signs", "https://" + std::string(kSize, '@') + "h/", true},
      {"userinfo_colons", "https://" + std::string(kSize, ':') + "@h/", true},
      {"dot_dot_segments",
       [] {
         // Three bytes per turn, hence kSize / 3 turns, which keeps this input about as long as
         // the others. No segment ever remains to be removed, so the path must stay at the root.
         std::string s = "https://h";
         for (std::size_t i = 0; i < kSize / 3; ++i) s += "/..";
         return s;
       }(),
       true},
      {"dot_labels", "https://" + std::string(kSize, '.') + "/", true},
      {"number_labels",
       [] {
         // Ends in a numeric label before the final dot, so the host is read as IPv4 and fails for
         // having far more than four parts.
         std::string s = "https://";
         for (std::size_t i = 0; i < kSize / 2; ++i) s += "1.";
         return s;
       }(),
       false},
      {"ipv6_colons", "https://[" + std::string(kSize, ':') + "]/", false},
      {"port_digits", "https://h:" + std::string(kSize, '0') + "1/", true},
      {"slashes", "https:" + std::string(kSize, '/') + "h", true},
      {"backslashes_file", "file:" + std::string(kSize, '\\'), true},
      {"query_hashes", "https://h/?" + std::string(kSize, '#'), true},
      {"invalid_bytes", "https://h/" + std::string(kSize, '\xFF'), true},
      {"no_scheme", std::string(kSize, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto url = Url::parse(c.input);
    ASSERT_EQ(url.has_value(), c.parses);
    if (url) {
      // An invalid byte becomes the three bytes of U+FFFD, each written as %XX, which makes nine.
      // The 16 leaves room for fixed additions such as a slash. For invalid_bytes the href has 10
      // + 9 * 262144 = 2359306 bytes against a bound of 2359402.
      EXPECT_LE(url->href().size(), 9 * c.input.size() + 16);
    }
  }
}

// A seeded stream of short inputs over the characters that steer the parser: every href that comes out parses
// again to itself, against a base and without one.
TEST(UrlBounds, ReparseIsIdempotent) {
  // C3 and A9 together form one valid letter but are drawn separately, so the stream holds both
  // well-formed and broken UTF-8.
  const std::string alphabet = "aZ0:/\\?#@[].%2eEfF|x- \t\x7F\xC3\xA9\xFF";
  const auto base = Url::parse("https://u:p@velmoracampus.com:8443/a/b?q#f");
  ASSERT_TRUE(base);
  // The standard fixes this engine's output for a given seed, and the plain remainders below add
  // no library-specific distribution, so a failing input comes back on each run.
  std::mt19937 rng(12345);
  // Random characters alone would seldom spell a scheme, so a prefix puts the parser into its
  // special, file and opaque states often enough.
  const char* const prefixes[] = {"", "https:", "https://", "file:", "file:///", "sc:", "sc://", "blob:"};
  for (int i = 0; i < 20000; ++i) {
    std::string input = prefixes[rng() % std::size(prefixes)];
    const std::size_t length = rng() % 24;
    for (std::size_t j = 0; j < length; ++j) input += alphabet[rng() % alphabet.size()];
    // The cast gives both list elements one pointer type, without which the loop's element type
    // could not be deduced.
    for (const Url* against : {static_cast<const Url*>(nullptr), &*base}) {
      const auto url = Url::parse(input, against);
      // Rejection is a legitimate result for random input; only accepted input has to meet the
      // rule.
      if (!url) continue;
      // Parsed without the base even when the first parse used it: an href has to be absolute and
      // stand by itself.
      const auto again = Url::parse(url->href());
      ASSERT_TRUE(again) << input << " -> " << url->href();
      ASSERT_EQ(again->href(), url->href()) << input;
    }
  }
}

}  // namespace
}  // namespace velmora::support
