// The qualified names, the two parsers and the reading of a spec's fields.
#include <gtest/gtest.h>

#include <string>

#include "cdi/cdi.h"
#include "cdi/document.h"
#include "cdi/names.h"
#include "cdi/specfile.h"

namespace cdi {
namespace {

// LooksQualified judges the rough shape and CheckQualifiedName the parts, so rows with a true
// `looks` and a reason are those that pass the first and fail the second. The row "vendor/g/pu=0"
// fixes that the vendor ends at the first slash, and "vendor/gpu=a=b" that the device name starts
// after the first '='.
TEST(QualifiedName, FormAndParts) {
  struct Case {
    std::string text;
    bool looks;
    std::string why;  // empty: valid
  } cases[] = {
      {"nvidia.com/gpu=0", true, ""},
      {"nvidia.com/gpu=all", true, ""},
      {"vendor.example/class.x=GPU-0a:b_c.d-e", true, ""},
      {"a/b=c", true, ""},
      {"/dev/nvidia0", false, ""},
      {"nvidia.com/gpu", false, ""},
      {"gpu=0", false, ""},
      {"nvidia.com/=0", false, ""},
      {"/gpu=0", false, ""},
      {"nvidia.com/gpu=", false, ""},
      {"", false, ""},
      {"1vendor/gpu=0", true, "CDI vendor \"1vendor\" must start with a letter"},
      {"vendor-/gpu=0", true, "CDI vendor \"vendor-\" must start"},
      {"ven$dor/gpu=0", true, "CDI vendor \"ven$dor\""},
      {"vendor/g/pu=0", true, "CDI class \"g/pu\""},
      {"vendor/gpu_=0", true, "CDI class \"gpu_\""},
      {"vendor/gpu=-0", true, "CDI device name \"-0\""},
      {"vendor/gpu=0 1", true, "CDI device name \"0 1\""},
      {"vendor/gpu=a=b", true, "CDI device name \"a=b\""},
      {"vendor/gpu=\x1b[2J", true, "CDI device name \"\\x1b[2J\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LooksQualified(c.text), c.looks) << c.text;
    // Rows that do not look qualified stop here, so their empty `why` does not mean that they are
    // valid.
    if (!c.looks) continue;
    auto ok = CheckQualifiedName(c.text);
    if (c.why.empty()) {
      // The streamed part is evaluated only when the expectation fails, which is when there is an
      // error to read.
      EXPECT_TRUE(ok) << c.text << ": " << ok.error().Message();
    } else {
      ASSERT_FALSE(ok) << c.text;
      // A prefix is enough, so the table can leave out the end of longer messages.
      EXPECT_TRUE(ok.error().Message().starts_with(c.why)) << ok.error().Message();
    }
  }
}

// One spec written both ways reads the same; what YAML leaves unquoted
// serves a text field as written.
TEST(Document, JsonAndYamlGiveOneTree) {
  // The name is a quoted "0" here and a bare 0 in the YAML below; both have to come out as the
  // text "0". The device numbers are unquoted in both, since a quoted one is refused as an
  // integer.
  auto json = ParseJson(R"({"cdiVersion":"0.6.0","kind":"acme.com/gpu","devices":[{"name":"0",
      "containerEdits":{"env":["A=1"],"deviceNodes":[{"path":"/dev/a","major":195,"minor":0}]}}]})");
  auto yaml = ParseYaml(
      "cdiVersion: 0.6.0\nkind: acme.com/gpu\ndevices:\n- name: 0\n  containerEdits:\n    env: [A=1]\n"
      "    deviceNodes:\n    - {path: /dev/a, major: 195, minor: 0}\n");
  // Asserted before the loop because it dereferences both results.
  ASSERT_TRUE(json) << json.error().Message();
  ASSERT_TRUE(yaml) << yaml.error().Message();
  for (const Node* root : {&*json, &*yaml}) {
    auto spec = ReadSpec(*root);
    ASSERT_TRUE(spec) << spec.error().why;
    EXPECT_EQ(spec->kind.kind(), "acme.com/gpu");
    ASSERT_EQ(spec->devices.size(), 1u);
    EXPECT_EQ(spec->devices[0].name, "0");
    EXPECT_EQ(spec->devices[0].edits.env, std::vector<std::string>{"A=1"});
    ASSERT_EQ(spec->devices[0].edits.deviceNodes.size(), 1u);
    EXPECT_EQ(spec->devices[0].edits.deviceNodes[0].major, 195);
    EXPECT_EQ(spec->devices[0].edits.deviceNodes[0].minor, 0);
  }
}

// Documents no spec can be, each refused with what breaks it.
TEST(Document, HostileAndBrokenDocuments) {
  // Forty opening and forty closing brackets are well-formed JSON, so the depth limit of 32 is the
  // one thing to refuse.
  std::string deepJson(40, '[');
  deepJson += std::string(40, ']');
  std::string deepYaml;
  // Each line is indented two spaces more than the one before, which nests forty mappings under
  // the key a.
  for (int i = 0; i < 40; ++i) deepYaml += std::string(2 * static_cast<size_t>(i), ' ') + "a:\n";
  std::string wide = "[";
  // With the closing 0 this makes 300001 values, above the limit of 250000, in a flat list that
  // the depth limit does not touch.
  for (int i = 0; i < 300000; ++i) wide += "0,";
  wide += "0]";
  struct Case {
    bool yaml;
    std::string text;
    std::string why;
  } cases[] = {
      {false, deepJson, "nested deeper than 32 levels"},
      {true, "a: &x [1]\nb: *x\n", "a YAML alias at line 2"},
      {true, "a: 1\n---\nb: 2\n", "a second YAML document at line 2"},
      {false, R"({"a":1,"a":2})", "the key \"a\" is written twice"},
      {true, "a: 1\na: 2\n", "the key \"a\" is written twice at line 2"},
      {true, "? [x]\n: 1\n", "a mapping key that is no text"},
      {false, "{\"a\":\n  tru}", "invalid JSON at line 2, column"},
      {false, "{} x", "invalid JSON at line 1"},
      {true, "a: [1\n", "invalid YAML at line"},
      {true, "\t- x", "invalid YAML at line 1"},
      {false, wide, "more than 250000 values"},
  };
  for (const Case& c : cases) {
    auto got = c.yaml ? ParseYaml(c.text) : ParseJson(c.text);
    // The wide document is about 600000 characters long; the cut keeps it out of the test's
    // output.
    ASSERT_FALSE(got) << c.text.substr(0, 40);
    EXPECT_TRUE(got.error().Message().starts_with(c.why)) << got.error().Message();
  }
  auto deep = ParseYaml(deepYaml);
  ASSERT_FALSE(deep);
  // 28 is the length of the expected text, so whatever the message adds after it is left open.
  EXPECT_EQ(deep.error().Message().substr(0, 28), "nested deeper than 32 levels");
}

// `top` is pasted in as it is between the kind and the devices, so it has to begin with a comma.
// `device` may hold several devices separated by commas, as the row on duplicates does.
std::string withDevice(const std::string& device, const std::string& top = "") {
  return R"({"cdiVersion":"0.5.0","kind":"acme.com/gpu")" + top + R"(,"devices":[)" + device + "]}";
}

// Uses EXPECT because the ASSERT macros return without a value and so need a void function. When
// the text does not parse or the spec is accepted, the empty Unreadable has no reason in it, and
// the caller's search for one fails as well.
Unreadable unreadable(const std::string& json) {
  auto doc = ParseJson(json);
  EXPECT_TRUE(doc) << json;
  if (!doc) return {};
  auto spec = ReadSpec(*doc);
  EXPECT_FALSE(spec) << json;
  return spec ? Unreadable{} : spec.error();
}

// Malformed specs: the reason, and what could still be told of them (the
// kind and the names), which decides whether a run may go on without them.
TEST(Spec, MalformedSpecs) {
  // About the least a device can be, a well-formed name and one edit. Rows built on it break
  // something else, such as the version, a top-level field or the uniqueness of names.
  const std::string ok = R"({"name":"0","containerEdits":{"env":["A=1"]}})";
  struct Case {
    std::string json;
    std::string why;
    // Whether the kind and the names are expected to be known despite the refusal, and whether the
    // version counts as newer. The names need just a scalar name in each device, so they are known
    // even for the device "-x", whose name is refused; a spec without devices has none to tell.
    bool kind, names, newer;
  } cases[] = {
      {R"([])", "the document is not a mapping", false, false, false},
      {R"({"kind":"acme.com/gpu","devices":[]})", "it has no cdiVersion", true, true, false},
      {R"({"cdiVersion":"0.9.0","kind":"acme.com/gpu","devices":[)" + ok + "]}",
       "cdiVersion \"0.9.0\" is newer than kestrune reads (0.8.0)", true, true, true},
      {R"({"cdiVersion":"1.0.0","kind":"acme.com/gpu","devices":[]})", "cdiVersion \"1.0.0\" is newer", true, true,
       true},
      {R"({"cdiVersion":"0.2.0","kind":"acme.com/gpu","devices":[]})",
       "cdiVersion \"0.2.0\" is not one kestrune reads (0.3.0 to 0.8.0)", true, true, false},
      {R"({"cdiVersion":"0.5","kind":"acme.com/gpu","devices":[]})", "cdiVersion \"0.5\" is not one", true, true,
       false},
      {R"({"cdiVersion":"0.5.0","kind":"acme","devices":[]})", "kind \"acme\" is not VENDOR/CLASS", false, true, false},
      {R"({"cdiVersion":"0.5.0","kind":"acme.com/gpu"})", "it has no devices", true, false, false},
      {withDevice(ok + "," + ok), "device \"0\" is defined twice", true, true, false},
      {withDevice(R"({"name":"0"})"), "device \"0\" has no edits", true, true, false},
      {withDevice(R"({"name":"0","containerEdits":{}})"), "device \"0\" has no edits", true, true, false},
      {withDevice(R"({"name":"-x","containerEdits":{"env":["A=1"]}})"), "devices[0]: CDI device name \"-x\"", true,
       true, false},
      {withDevice(R"({"name":"0","containerEdits":{"env":["=1"]}})"),
       "devices[0].containerEdits.env: \"=1\" is not KEY=VALUE", true, true, false},
      {withDevice(R"({"name":"0","containerEdits":{"env":["A"]}})"), "is not KEY=VALUE", true, true, false},
      {withDevice(R"({"name":"0","containerEdits":{"env":"A=1"}})"), "devices[0].containerEdits.env is not a list",
       true, true, false},
      {withDevice(R"({"name":"0","containerEdits":{"env":["A=\u0000"]}})"), "holds a NUL", true, true, false},
      {withDevice(R"({"name":"0","containerEdits":{"deviceNodes":[{"hostPath":"/dev/a"}]}})"),
       "devices[0].containerEdits.deviceNodes[0] has no path", true, true, false},
      {withDevice(R"({"name":"0","containerEdits":{"deviceNodes":[{"path":"/a","type":"x"}]}})"),
       "type \"x\" is none of b, c, u and p", true, true, false},
      {withDevice(R"({"name":"0","containerEdits":{"deviceNodes":[{"path":"/a","permissions":"rwx"}]}})"),
       "permissions \"rwx\" holds more", true, true, false},
      {withDevice(R"({"name":"0","containerEdits":{"deviceNodes":[{"path":"/a","major":"195"}]}})"),
       "devices[0].containerEdits.deviceNodes[0].major is not an integer", true, true, false},
      {withDevice(R"({"name":"0","containerEdits":{"deviceNodes":[{"path":"/a","uid":-1}]}})"),
       "deviceNodes[0].uid is not an integer from 0 to 4294967295", true, true, false},
      {withDevice(R"({"name":"0","containerEdits":{"mounts":[{"containerPath":"/a"}]}})"), "mounts[0] has no hostPath",
       true, true, false},
      {withDevice(R"({"name":"0","containerEdits":{"hooks":[{"hookName":"later","path":"/x"}]}})"),
       "hooks[0].hookName \"later\" is not the name of a hook", true, true, false},
      {withDevice(R"({"name":"0","containerEdits":{"hooks":[{"hookName":"poststart"}]}})"), "hooks[0] has no path",
       true, true, false},
      {withDevice(ok, R"(,"containerEdits":{"mounts":"x"})"), "containerEdits.mounts is not a list", true, true, false},
      {withDevice(ok, R"(,"annotations":{"a":[]})"), "annotations.a is not a text", true, true, false},
  };
  for (const Case& c : cases) {
    Unreadable u = unreadable(c.json);
    // Searched for anywhere in the message, as some rows give just its middle, such as "is not
    // KEY=VALUE" without the path before it.
    EXPECT_NE(u.why.find(c.why), std::string::npos) << c.json << "\n" << u.why;
    EXPECT_EQ(u.kind.has_value(), c.kind) << c.json;
    EXPECT_EQ(u.names.has_value(), c.names) << c.json;
    // Separates the two ways a version fails: 0.9.0 and 1.0.0 are newer, while 0.2.0 is too old
    // and 0.5 is not a full version, so neither counts as newer.
    EXPECT_EQ(u.newer, c.newer) << c.json;
  }
}

// Every field the format has is read; one it does not have is noted where
// it stands, for the device or the CDI spec that holds it.
TEST(Spec, KnownAndUnknownFields) {
  // The first device uses the known fields in many forms, including hexadecimal and octal numbers.
  // The second has one unknown field of its own and one inside its edits, beside an env entry
  // without which it would be refused as having no edits.
  auto doc = ParseYaml(R"(cdiVersion: 0.7.0
kind: acme.com/gpu
annotations: {a: b}
containerEdits:
  env: [A=1]
  additionalGids: [44]
  intelRdt: {closID: x}
devices:
- name: all
  annotations: {c: d}
  containerEdits:
    deviceNodes:
    - {path: /dev/a, hostPath: /dev/b, type: c, major: 0x10, minor: 010, fileMode: 0666, permissions: rw, uid: 1, gid: 2}
    mounts:
    - {hostPath: /h, containerPath: /c, options: [ro, bind], type: bind}
    hooks:
    - {hookName: createContainer, path: /bin/x, args: [x, y], env: [B=2], timeout: 5}
- name: "1"
  color: blue
  containerEdits:
    env: [C=3]
    netDevices: [{hostInterfaceName: eth0}]
)");
  ASSERT_TRUE(doc) << doc.error().Message();
  auto spec = ReadSpec(*doc);
  ASSERT_TRUE(spec) << spec.error().why;
  EXPECT_EQ(spec->version, "0.7.0");
  // The closID inside intelRdt is not listed, because the reader keeps just the presence of that
  // mapping.
  EXPECT_TRUE(spec->unknown.empty());
  EXPECT_TRUE(spec->edits.intelRdt);
  EXPECT_EQ(spec->edits.additionalGids, std::vector<std::int64_t>{44});
  const Device& all = spec->devices[0];
  // front() is evaluated only on failure, when the list has an element to show.
  EXPECT_TRUE(all.unknown.empty()) << all.unknown.front();
  const DeviceNodeEdit& n = all.edits.deviceNodes.at(0);
  EXPECT_EQ(n.hostPath, "/dev/b");
  // Written as 0x10, which is 16; the minor number, 010, is octal and gives 8. Read as decimal, it
  // would be 10.
  EXPECT_EQ(n.major, 16);
  EXPECT_EQ(n.minor, 8);
  EXPECT_EQ(all.edits.mounts.at(0).options, (std::vector<std::string>{"ro", "bind"}));
  EXPECT_EQ(all.edits.hooks.at(0).args, (std::vector<std::string>{"x", "y"}));
  // The paths start at the root of the document and stand in the order of the fields. That the
  // spec was read at all shows that unknown fields do not make it malformed.
  EXPECT_EQ(spec->devices[1].unknown,
            (std::vector<std::string>{"devices[1].color", "devices[1].containerEdits.netDevices"}));

  // An unknown field beside the devices belongs to the spec and is listed by its bare key, without
  // a path.
  auto top = ParseJson(withDevice(R"({"name":"0","containerEdits":{"env":["A=1"]}})", R"(,"extra":1)"));
  ASSERT_TRUE(top);
  auto topSpec = ReadSpec(*top);
  ASSERT_TRUE(topSpec);
  EXPECT_EQ(topSpec->unknown, std::vector<std::string>{"extra"});
}

TEST(Spec, NewerVersions) {
  // 0.10.0 and 10.0.0 tell numbers from text: compared as text, 0.10.0 would sort below 0.8.0.
  for (const char* v : {"0.8.1", "0.9.0", "1.0.0", "0.10.0", "10.0.0"}) EXPECT_TRUE(NewerVersion(v)) << v;
  // The newest version itself and older ones come first, then texts that are not three plain
  // numbers: two parts, four parts, a letter, nothing, a suffix. The last has eleven digits in one
  // part, above the nine that are read, and so counts as not newer although its value is large.
  for (const char* v : {"0.8.0", "0.3.0", "0.1.0", "1.0", "1.0.0.0", "x.1.0", "", "1.0.0-rc1", "99999999999.0.0"})
    EXPECT_FALSE(NewerVersion(v)) << v;
}

}  // namespace
}  // namespace cdi
