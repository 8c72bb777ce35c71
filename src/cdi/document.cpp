#include "cdi/document.h"

#include <yaml.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>

#include "sys/format.h"

namespace cdi {
namespace {

// A spec of many GPUs holds a few thousand nodes; this many is no spec, and
// their memory is bounded by it rather than by what the file could expand to.
constexpr std::size_t maxNodes = 250000;

// Builds the tree from the events of either parser: values, keys, and the
// opening and closing of mappings and sequences. Each step returns false
// with `error` set when the document is refused.
class Builder {
 public:
  bool value(Node n) {
    Node* at = place();
    if (!at) return false;
    *at = std::move(n);
    return true;
  }
  bool open(Node::Kind kind) {
    Node* at = place();
    if (!at) return false;
    at->kind = kind;
    if (stack_.size() == maxDepth) return refuse(sys::Format("nested deeper than %d levels", maxDepth));
    stack_.push_back(Frame{at, {}, kind == Node::Kind::Mapping});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  bool key(std::string k) {
    Frame& top = stack_.back();
    if (!top.keys.insert(k).second) return refuse(sys::Format("the key %q is written twice", k));
    top.node->members.push_back(Member{std::move(k), Node{}});
    top.wantKey = false;
    return true;
  }
  bool wantsKey() const { return !stack_.empty() && stack_.back().wantKey; }
  Node take() { return std::move(root_); }

  std::string error;

 private:
  struct Frame {
    Node* node;
    std::unordered_set<std::string> keys;
    bool wantKey;
  };

  bool refuse(std::string why) {
    error = std::move(why);
    return false;
  }
  // Where the next value goes. Only the innermost open container grows, so
  // the nodes the stack points to stay where they are.
  Node* place() {
    if (++count_ > maxNodes) {
      refuse(sys::Format("more than %d values", maxNodes));
      return nullptr;
    }
    if (stack_.empty()) return &root_;
    Frame& top = stack_.back();
    if (top.node->kind == Node::Kind::Sequence) return &top.node->items.emplace_back();
    top.wantKey = true;
    return &top.node->members.back().value;
  }

  Node root_;
  std::vector<Frame> stack_;
  std::size_t count_ = 0;
};

Node scalar(std::string text, bool quoted) {
  Node n;
  n.kind = Node::Kind::Scalar;
  n.text = std::move(text);
  n.quoted = quoted;
  return n;
}

// The events of nlohmann's parser, which reads without recursion; their
// names are those its SAX interface calls.
// NOLINTBEGIN(readability-identifier-naming)
class JsonEvents {
 public:
  using Json = nlohmann::json;
  explicit JsonEvents(Builder& b) : b_(b) {}
  bool null() { return b_.value(Node{}); }
  bool boolean(bool v) { return b_.value(scalar(v ? "true" : "false", false)); }
  bool number_integer(Json::number_integer_t v) { return b_.value(scalar(std::to_string(v), false)); }
  bool number_unsigned(Json::number_unsigned_t v) { return b_.value(scalar(std::to_string(v), false)); }
  bool number_float(Json::number_float_t, const Json::string_t& raw) { return b_.value(scalar(raw, false)); }
  bool string(Json::string_t& v) { return b_.value(scalar(std::move(v), true)); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return b_.open(Node::Kind::Mapping); }
  bool key(Json::string_t& k) { return b_.key(std::move(k)); }
  bool end_object() { return b_.close(); }
  bool start_array(std::size_t) { return b_.open(Node::Kind::Sequence); }
  bool end_array() { return b_.close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    at_ = position;
    return false;
  }
  std::size_t at() const { return at_; }

 private:
  Builder& b_;
  std::size_t at_ = 0;
};
// NOLINTEND(readability-identifier-naming)

// Line and column (from 1) of the byte before `position`, as nlohmann counts it.
std::pair<int, int> lineColumn(std::string_view text, std::size_t position) {
  const std::size_t end = std::min(position > 0 ? position - 1 : 0, text.size());
  std::string_view before = text.substr(0, end);
  const int line = 1 + static_cast<int>(std::ranges::count(before, '\n'));
  const std::size_t nl = before.rfind('\n');
  const int column = 1 + static_cast<int>(nl == std::string_view::npos ? end : end - nl - 1);
  return {line, column};
}

struct YamlParser {
  yaml_parser_t p;
  YamlParser() { yaml_parser_initialize(&p); }
  ~YamlParser() { yaml_parser_delete(&p); }
  YamlParser(const YamlParser&) = delete;
  YamlParser& operator=(const YamlParser&) = delete;
};

struct YamlEvent {
  yaml_event_t e;
  YamlEvent() : e() {}
  ~YamlEvent() { yaml_event_delete(&e); }
  YamlEvent(const YamlEvent&) = delete;
  YamlEvent& operator=(const YamlEvent&) = delete;
};

// A YAML scalar as a node: a plain null word is no value at all, a quoted
// scalar or one tagged !!str is a string.
Node yamlScalar(const yaml_event_t& e) {
  std::string text(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
  const bool str = e.data.scalar.tag &&
                   std::string_view(reinterpret_cast<const char*>(e.data.scalar.tag)) == "tag:yaml.org,2002:str";
  const bool quoted = str || e.data.scalar.style != YAML_PLAIN_SCALAR_STYLE;
  if (!quoted && (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL")) return Node{};
  return scalar(std::move(text), quoted);
}

}  // namespace

sys::Result<Node> ParseJson(std::string_view text) {
  Builder b;
  JsonEvents events(b);
  if (nlohmann::json::sax_parse(text.begin(), text.end(), &events)) return b.take();
  if (!b.error.empty()) return sys::Fail(b.error);
  auto [line, column] = lineColumn(text, events.at());
  return sys::Fail(sys::Format("invalid JSON at line %d, column %d", line, column));
}

sys::Result<Node> ParseYaml(std::string_view text) {
  YamlParser parser;
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  Builder b;
  int documents = 0;
  for (;;) {
    YamlEvent ev;
    if (!yaml_parser_parse(&parser.p, &ev.e)) {
      const yaml_mark_t& m = parser.p.problem_mark;
      return sys::Fail(sys::Format("invalid YAML at line %d, column %d: %s", static_cast<int>(m.line + 1),
                                   static_cast<int>(m.column + 1), parser.p.problem ? parser.p.problem : "error"));
    }
    const yaml_event_t& e = ev.e;
    const int line = static_cast<int>(e.start_mark.line + 1);
    bool ok = true;
    switch (e.type) {
      case YAML_STREAM_END_EVENT: return b.take();
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) return sys::Fail(sys::Format("a second YAML document at line %d", line));
        break;
      case YAML_ALIAS_EVENT: return sys::Fail(sys::Format("a YAML alias at line %d", line));
      case YAML_SCALAR_EVENT:
        if (b.wantsKey()) {
          const Node k = yamlScalar(e);
          if (k.kind == Node::Kind::Scalar) {
            ok = b.key(k.text);
          } else {
            b.error = "a mapping key that is no text";
            ok = false;
          }
        } else {
          ok = b.value(yamlScalar(e));
        }
        break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        if (b.wantsKey()) {
          b.error = "a mapping key that is no text";
          ok = false;
        } else {
          ok = b.open(e.type == YAML_MAPPING_START_EVENT ? Node::Kind::Mapping : Node::Kind::Sequence);
        }
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: ok = b.close(); break;
      default: break;
    }
    if (!ok) return sys::Fail(sys::Format("%s at line %d", b.error, line));
  }
}

}  // namespace cdi
