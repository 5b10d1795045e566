// The web-platform-tests URL data (urltestdata.json and the pathname and search cases of setters_tests.json),
// plus our own cases in the same format (velmora_cases.json). Each case is its own named test result.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/url.hpp"

namespace velmora::support {
namespace {

using nlohmann::json;

// Cases whose expected result this parser cannot give, keyed by input. `observed` is what it gives instead
// ("failure" for a rejected parse, else the href), asserted so that a change in behaviour, a fix included, shows.
struct KnownFailure {
  const char* input;
  const char* observed;
  const char* reason;
};

// libidn2 applies the IDNA2008 code point rules after the UTS 46 mapping; U+2603 SNOWMAN is DISALLOWED there,
// while UTS 46, which the URL Standard uses, keeps symbols valid.
constexpr const char* kIdna2008Symbol = "libidn2 refuses U+2603 (IDNA2008 DISALLOWED); UTS 46 keeps it valid";

const KnownFailure kKnownFailures[] = {
    {"ftp://%e2%98%83", "failure", kIdna2008Symbol},
    {"https://%e2%98%83", "failure", kIdna2008Symbol},
};

const KnownFailure* known_failure(const std::string& input) {
  for (const auto& k : kKnownFailures)
    if (input == k.input) return &k;
  return nullptr;
}

enum class CaseKind { parse, setter, form_urlencode };

// A case points into its file's document, which the cases share: gtest copies parameters freely, and every
// test process loads the files again, so copies of the data would cost on every run.
struct Case {
  std::string name;
  CaseKind kind = CaseKind::parse;
  std::string setter;  // the attribute, for setter cases of setters_tests.json
  std::shared_ptr<const json> doc;
  const json* data = nullptr;
};

std::shared_ptr<const json> load_json(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return std::make_shared<const json>(json::parse(text.str(), nullptr, /*allow_exceptions=*/false));
}

// One loader for every file: an array of parse cases (comment strings skipped), or the setters object.
std::vector<Case> load_cases(const std::string& file, const std::string& prefix) {
  std::vector<Case> cases;
  const auto doc = load_json(std::string(VELMORA_TEST_DATA) + "/url/" + file);
  if (doc->is_array()) {
    for (std::size_t i = 0; i < doc->size(); ++i) {
      const json& entry = (*doc)[i];
      if (entry.is_string()) continue;
      Case c{prefix + "_" + std::to_string(i), CaseKind::parse, {}, doc, &entry};
      if (entry.contains("form_urlencode")) c.kind = CaseKind::form_urlencode;
      if (entry.contains("setter")) {
        c.kind = CaseKind::setter;
        c.setter = entry["setter"].get<std::string>();
      }
      cases.push_back(std::move(c));
    }
  } else if (doc->is_object()) {
    for (const char* attribute : {"pathname", "search"}) {
      const json& list = (*doc)[attribute];
      for (std::size_t i = 0; i < list.size(); ++i)
        cases.push_back(
            {prefix + "_" + attribute + "_" + std::to_string(i), CaseKind::setter, attribute, doc, &list[i]});
    }
  }
  return cases;
}

std::string getter(const Url& url, const std::string& name) {
  if (name == "href") return url.href();
  if (name == "protocol") return url.protocol();
  if (name == "username") return url.username();
  if (name == "password") return url.password();
  if (name == "host") return url.host();
  if (name == "hostname") return url.hostname();
  if (name == "port") return url.port();
  if (name == "pathname") return url.pathname();
  if (name == "search") return url.search();
  if (name == "hash") return url.hash();
  if (name == "origin") return url.origin();
  ADD_FAILURE() << "no getter " << name;
  return {};
}

const char* const kGetters[] = {"href",     "origin", "protocol", "username", "password", "host",
                                "hostname", "port",   "pathname", "search",   "hash"};

// Parses a parse case; nullopt in `result` means failure, and `base_failed` a base that did not parse.
struct ParseOutcome {
  bool base_failed = false;
  std::optional<Url> result;
};

ParseOutcome run_parse(const json& data) {
  ParseOutcome out;
  const std::string input = data["input"].get<std::string>();
  if (data.contains("base") && data["base"].is_string()) {
    const auto base = Url::parse(data["base"].get<std::string>());
    if (!base) {
      out.base_failed = true;
      return out;
    }
    out.result = Url::parse(input, &*base);
  } else {
    out.result = Url::parse(input);
  }
  return out;
}

// Compares every expected getter; returns true when all match, reporting mismatches through `report`.
bool matches(const json& data, const ParseOutcome& outcome, std::string* report) {
  const bool expect_failure = data.value("failure", false);
  if (expect_failure) {
    if (!outcome.result) return true;
    if (report) *report = "parsed to " + outcome.result->href() + " but must fail";
    return false;
  }
  if (!outcome.result) {
    if (report) *report = outcome.base_failed ? "base did not parse" : "did not parse";
    return false;
  }
  bool ok = true;
  for (const char* name : kGetters) {
    if (!data.contains(name)) continue;
    const std::string expected = data[name].get<std::string>();
    const std::string actual = getter(*outcome.result, name);
    if (expected != actual) {
      ok = false;
      if (report) *report += std::string(name) + ": expected \"" + expected + "\", got \"" + actual + "\"\n";
    }
  }
  return ok;
}

std::string describe(const json& data) {
  std::string text = "input: " + data.dump();
  return text;
}

class UrlDataTest : public testing::TestWithParam<Case> {};

TEST_P(UrlDataTest, Matches) {
  const Case& c = GetParam();
  const json& data = *c.data;
  SCOPED_TRACE(describe(data));
  switch (c.kind) {
    case CaseKind::parse: {
      const ParseOutcome outcome = run_parse(data);
      const std::string input = data["input"].get<std::string>();
      if (const KnownFailure* known = known_failure(input)) {
        EXPECT_FALSE(matches(data, outcome, nullptr)) << "now passes; remove it from the known failures";
        const std::string observed = outcome.result ? outcome.result->href() : "failure";
        EXPECT_EQ(observed, known->observed) << "a known failure changed its result (" << known->reason << ")";
        return;
      }
      std::string report;
      EXPECT_TRUE(matches(data, outcome, &report)) << report;
      break;
    }
    case CaseKind::setter: {
      auto url = Url::parse(data["href"].get<std::string>());
      ASSERT_TRUE(url.has_value()) << "href did not parse";
      const std::string& attribute = c.setter;
      const std::string value = data["new_value"].get<std::string>();
      if (attribute == "pathname") {
        url->set_pathname(value);
      } else if (attribute == "search") {
        url->set_search(value);
      } else {
        FAIL() << "no setter " << attribute;
      }
      for (const auto& [name, expected] : data["expected"].items())
        EXPECT_EQ(getter(*url, name), expected.get<std::string>()) << name;
      break;
    }
    case CaseKind::form_urlencode:
      EXPECT_EQ(form_urlencode(data["form_urlencode"].get<std::string>()), data["expected"].get<std::string>());
      break;
  }
}

// Keeps gtest from printing the case as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Wpt, UrlDataTest, testing::ValuesIn(load_cases("urltestdata.json", "urltestdata")), case_name);
INSTANTIATE_TEST_SUITE_P(WptSetters, UrlDataTest, testing::ValuesIn(load_cases("setters_tests.json", "setters")),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Velmora, UrlDataTest, testing::ValuesIn(load_cases("velmora_cases.json", "velmora")),
                         case_name);

// The data must be there: a missing or unreadable file would otherwise leave an empty, green suite.
TEST(UrlDataFiles, AreLoaded) {
  for (const char* file : {"urltestdata.json", "setters_tests.json", "velmora_cases.json"}) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(load_cases(file, "x").empty());
  }
}

}  // namespace
}  // namespace velmora::support
