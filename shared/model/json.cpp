// The JSON codec of the model records.
//
// Decoding runs two event passes of the library's SAX parser over the document: the first only
// checks that the whole document is valid JSON (so a broken document changes nothing), the second
// binds values to fields in document order, writing each field as soon as its value is read.
// The parser is iterative, and the binder keeps one frame per open container that it binds into
// (at most five: configuration, check list, check, and a list or map inside it); every deeper
// value is skipped with a depth counter, so nesting depth costs no stack.
//
// Binding rules:
//   - Keys match a field exactly, otherwise by Unicode simple case folding (the field names are
//     ASCII; beyond ASCII only U+212A KELVIN SIGN folds to k and U+017F LONG S to s). Other keys
//     are skipped. Keys inside Parameters are data and taken as written.
//   - Integers (Type, Interval) must be integer literals within int64.
//   - null: a list or map becomes empty; a text or an integer stays as it was; a Parameters entry
//     becomes ""; an identifier fails (and the decode reads on); a time stamp becomes the zero
//     time and ends the decode.
//   - Two kinds of failure. Hard ones end the decode at once: a number where a text, list, map or
//     record is expected; a string that is not an identifier; a time stamp that is not an
//     RFC 3339 string (the field is first set to the zero time). Soft ones leave the field as it
//     was (a Parameters entry becomes "") and let the decode read on; the first of them is
//     reported at the end.
//   - Lists are refilled element by element into the elements already there (new elements start
//     empty) and cut to the array's length when the array ends; Parameters objects are merged
//     into the existing map.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "shared/model/model.hpp"

namespace vantorel::shared::model {

namespace {

using Json = nlohmann::json;
using platform::Error;

// Error texts quote input only this far, and only as printable ASCII, so a hostile document
// cannot blow up or garble a log line.
std::string Clip(std::string_view s, size_t max = 64) {
  std::string out;
  for (char c : s.substr(0, max)) {
    auto u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7f ? c : '?');
  }
  if (s.size() > max) out.append("...");
  return out;
}

// First pass: accepts every event and records the parser's complaint.
class Validator {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(Json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    position_ = position;
    // Drop the library's "[json.exception.parse_error.101] " tag; keep the line and column.
    std::string_view what = ex.what();
    if (auto pos = what.find("] "); !what.empty() && what.front() == '[' && pos != what.npos) {
      what.remove_prefix(pos + 2);
    }
    message_ = "json: invalid document: " + Clip(what, 300);
    return false;
  }

  const std::string& message() const { return message_; }
  // Bytes read when the parser gave up (0 while it has not).
  std::size_t position() const { return position_; }

 private:
  std::string message_;
  std::size_t position_ = 0;
};

// The library's reader takes a NUL byte between tokens for the end of the input, but a body is
// bytes with a length: what follows a NUL is still part of it. Returns the offset of the first NUL
// outside a string (a NUL inside one is refused by the library itself), or npos.
std::size_t FirstNulOutsideString(std::string_view json) {
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      } else if (c == '\0') {
        return std::string_view::npos;  // the library reports this one
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '\0') {
      return i;
    }
  }
  return std::string_view::npos;
}

// The complaint about a NUL byte at offset pos, in the library's words.
Error NulError(std::string_view json, std::size_t pos) {
  std::string_view before = json.substr(0, pos);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  std::size_t last_newline = before.rfind('\n');
  std::size_t column = last_newline == std::string_view::npos ? pos + 1 : pos - last_newline;
  return Error::New("json: invalid document: parse error at line " + std::to_string(line) +
                    ", column " + std::to_string(column) +
                    ": syntax error - invalid character U+0000 (NUL)");
}

// What the next value is bound to.
enum class Want {
  kSkip,   // value of an unknown key, or inside a value being skipped
  kRoot,   // the document itself: an AgentConfig
  kCheck,  // an element of Checks
  kUuid,
  kTime,
  kInt,         // Interval
  kType,        // CheckType
  kText,        // Name
  kTextList,    // Coordinators, Roles, Tags
  kListText,    // an element of a list of texts
  kCheckList,   // Checks
  kParams,      // Parameters
  kParamValue,  // a value inside Parameters
};

const char* TypeName(Want w) {
  switch (w) {
    case Want::kRoot:
      return "AgentConfig";
    case Want::kCheck:
      return "Check";
    case Want::kUuid:
      return "identifier";
    case Want::kTime:
      return "time stamp";
    case Want::kInt:
    case Want::kType:
      return "integer";
    case Want::kText:
    case Want::kListText:
    case Want::kParamValue:
      return "text";
    case Want::kTextList:
      return "list of texts";
    case Want::kCheckList:
      return "list of checks";
    case Want::kParams:
      return "map of texts";
    case Want::kSkip:
      break;
  }
  return "value";
}

struct Slot {
  Want want = Want::kSkip;
  void* target = nullptr;
  const char* field = nullptr;  // record field, for messages
};

struct Frame {
  enum Kind { kConfig, kCheck, kTextList, kCheckList, kParams, kSkip } kind;
  void* target = nullptr;
  std::string path;  // for messages: "AgentConfig.Checks[1]"
  size_t index = 0;  // lists: the next element
  int depth = 0;     // skip: containers open
  Slot pending;      // records: set by the key just read
  std::string key;   // Parameters: the key just read
};

bool FoldEquals(std::string_view field, std::string_view key) {
  size_t i = 0;
  for (char f : field) {
    if (i >= key.size()) return false;
    auto c = static_cast<unsigned char>(key[i]);
    char lf = static_cast<char>(f | 0x20);  // field names are ASCII letters
    if (c < 0x80) {
      char lc = (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : static_cast<char>(c);
      if (lc != lf) return false;
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      if (lf != 'k') return false;
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      if (lf != 's') return false;
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

struct FieldDef {
  const char* name;
  Want want;
};

constexpr FieldDef kConfigFields[] = {
    {"ID", Want::kUuid},          {"Name", Want::kText},     {"Coordinators", Want::kTextList},
    {"Checks", Want::kCheckList}, {"Modified", Want::kTime},
};

constexpr FieldDef kCheckFields[] = {
    {"ID", Want::kUuid},           {"Name", Want::kText},     {"Type", Want::kType},
    {"Parameters", Want::kParams}, {"Interval", Want::kInt},  {"Roles", Want::kTextList},
    {"Tags", Want::kTextList},     {"Modified", Want::kTime},
};

template <size_t N>
const FieldDef* MatchField(const FieldDef (&fields)[N], std::string_view key) {
  for (const FieldDef& f : fields) {
    if (key == f.name) return &f;
  }
  for (const FieldDef& f : fields) {
    if (FoldEquals(f.name, key)) return &f;
  }
  return nullptr;
}

void* ConfigField(AgentConfig* c, std::string_view name) {
  if (name == "ID") return &c->ID;
  if (name == "Name") return &c->Name;
  if (name == "Coordinators") return &c->Coordinators;
  if (name == "Checks") return &c->Checks;
  return &c->Modified;
}

void* CheckField(Check* c, std::string_view name) {
  if (name == "ID") return &c->ID;
  if (name == "Name") return &c->Name;
  if (name == "Type") return &c->Type;
  if (name == "Parameters") return &c->Parameters;
  if (name == "Interval") return &c->Interval;
  if (name == "Roles") return &c->Roles;
  if (name == "Tags") return &c->Tags;
  return &c->Modified;
}

// Second pass: binds the events to *config under the rules above. A handler returning false
// stops the parser; that happens only for a hard failure, held in hard_.
class Binder {
 public:
  explicit Binder(AgentConfig* config) : config_(config) {}

  bool null() {
    if (InSkip()) return true;
    Slot s = NextSlot();
    switch (s.want) {
      case Want::kRoot:  // a null document leaves the record as it was
      case Want::kSkip:
      case Want::kCheck:
      case Want::kInt:
      case Want::kType:
      case Want::kText:
      case Want::kListText:
        return true;
      case Want::kUuid:
        return Soft(Mismatch("null", s));
      case Want::kTime:
        *static_cast<Time*>(s.target) = Time{};
        return Hard(Mismatch("null", s));
      case Want::kTextList:
        static_cast<std::vector<std::string>*>(s.target)->clear();
        return true;
      case Want::kCheckList:
        static_cast<std::vector<Check>*>(s.target)->clear();
        return true;
      case Want::kParams:
        static_cast<ParamMap*>(s.target)->clear();
        return true;
      case Want::kParamValue:
        SetParam(std::string());
        return true;
    }
    return true;
  }

  bool boolean(bool) { return Other("bool"); }

  bool number_integer(Json::number_integer_t v) { return Number(true, v, {}); }

  bool number_unsigned(Json::number_unsigned_t v) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Number(false, 0, std::to_string(v));
    }
    return Number(true, static_cast<int64_t>(v), {});
  }

  // Fractions, exponents, and integer literals too large for 64 bits all arrive here.
  bool number_float(Json::number_float_t, const Json::string_t& raw) {
    return Number(false, 0, raw);
  }

  bool string(Json::string_t& v) {
    if (InSkip()) return true;
    Slot s = NextSlot();
    switch (s.want) {
      case Want::kSkip:
        return true;
      case Want::kUuid: {
        Error err = platform::ParseUuid(v, static_cast<Uuid*>(s.target));
        return err.ok() ? true : Hard(err);
      }
      case Want::kTime: {
        Time t;
        Error err = platform::ParseRFC3339(v, &t);
        if (!err.ok()) {
          *static_cast<Time*>(s.target) = Time{};
          return Hard(err);
        }
        *static_cast<Time*>(s.target) = std::move(t);
        return true;
      }
      case Want::kText:
      case Want::kListText:
        *static_cast<std::string*>(s.target) = std::move(v);
        return true;
      case Want::kParamValue:
        SetParam(std::move(v));
        return true;
      case Want::kRoot:
        return Hard(Mismatch("string", s));
      default:
        return Soft(Mismatch("string", s));
    }
  }

  bool binary(Json::binary_t&) { return Other("binary"); }  // not produced by the JSON reader

  bool start_object(std::size_t) {
    if (InSkip()) {
      ++stack_.back().depth;
      return true;
    }
    Slot s = NextSlot();
    switch (s.want) {
      case Want::kRoot:
        Push(Frame::kConfig, config_, "AgentConfig");
        return true;
      case Want::kCheck:
        Push(Frame::kCheck, s.target, Where(s));
        return true;
      case Want::kParams:
        Push(Frame::kParams, s.target, Where(s));
        return true;
      default:
        return StartMismatch("object", s);
    }
  }

  bool key(Json::string_t& k) {
    if (InSkip()) return true;
    Frame& f = stack_.back();
    f.pending = Slot{};
    if (f.kind == Frame::kParams) {
      f.key = std::move(k);
      f.pending = Slot{Want::kParamValue, f.target, nullptr};
    } else if (f.kind == Frame::kConfig) {
      if (const FieldDef* def = MatchField(kConfigFields, k)) {
        auto* c = static_cast<AgentConfig*>(f.target);
        f.pending = Slot{def->want, ConfigField(c, def->name), def->name};
      }
    } else if (f.kind == Frame::kCheck) {
      if (const FieldDef* def = MatchField(kCheckFields, k)) {
        auto* c = static_cast<Check*>(f.target);
        f.pending = Slot{def->want, CheckField(c, def->name), def->name};
      }
    }
    return true;
  }

  bool end_object() { return End(); }

  bool start_array(std::size_t) {
    if (InSkip()) {
      ++stack_.back().depth;
      return true;
    }
    Slot s = NextSlot();
    switch (s.want) {
      case Want::kTextList:
        Push(Frame::kTextList, s.target, Where(s));
        return true;
      case Want::kCheckList:
        Push(Frame::kCheckList, s.target, Where(s));
        return true;
      default:
        return StartMismatch("array", s);
    }
  }

  bool end_array() {
    if (!InSkip()) {
      Frame& f = stack_.back();
      if (f.kind == Frame::kTextList) {
        static_cast<std::vector<std::string>*>(f.target)->resize(f.index);
      } else if (f.kind == Frame::kCheckList) {
        auto* list = static_cast<std::vector<Check>*>(f.target);
        list->erase(list->begin() + static_cast<std::ptrdiff_t>(f.index), list->end());
      }
    }
    return End();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // The first pass has accepted the document, so this means the input changed under us.
    hard_ = Error::New(std::string("json: ") + ex.what());
    return false;
  }

  // The outcome once the parser has returned.
  Error Result(bool parsed) const {
    if (!hard_.ok()) return hard_;
    if (!parsed) return Error::New("json: decoding stopped early");
    return soft_;
  }

 private:
  bool InSkip() const { return !stack_.empty() && stack_.back().kind == Frame::kSkip; }

  void Push(Frame::Kind kind, void* target, std::string path) {
    Frame f{};
    f.kind = kind;
    f.target = target;
    f.path = std::move(path);
    f.depth = kind == Frame::kSkip ? 1 : 0;
    stack_.push_back(std::move(f));
  }

  bool End() {
    Frame& f = stack_.back();
    if (f.kind == Frame::kSkip && --f.depth > 0) return true;
    stack_.pop_back();
    return true;
  }

  // Where the value that starts now goes; list frames make room for their next element.
  Slot NextSlot() {
    if (stack_.empty()) return Slot{Want::kRoot, config_, nullptr};
    Frame& f = stack_.back();
    switch (f.kind) {
      case Frame::kTextList: {
        auto* list = static_cast<std::vector<std::string>*>(f.target);
        if (f.index >= list->size()) list->emplace_back();
        return Slot{Want::kListText, &(*list)[f.index++], nullptr};
      }
      case Frame::kCheckList: {
        auto* list = static_cast<std::vector<Check>*>(f.target);
        if (f.index >= list->size()) list->emplace_back();
        return Slot{Want::kCheck, &(*list)[f.index++], nullptr};
      }
      default: {
        Slot s = f.pending;
        f.pending = Slot{};
        return s;
      }
    }
  }

  // The path of the slot just taken from the top frame: "AgentConfig.Checks[0].Interval".
  std::string Where(const Slot& s) const {
    if (stack_.empty()) return "AgentConfig";
    const Frame& f = stack_.back();
    switch (f.kind) {
      case Frame::kTextList:
      case Frame::kCheckList:
        return f.path + "[" + std::to_string(f.index - 1) + "]";
      case Frame::kParams:
        return f.path + "[\"" + Clip(f.key) + "\"]";
      default:
        return f.path + "." + (s.field != nullptr ? s.field : "?");
    }
  }

  Error Mismatch(std::string_view what, const Slot& s) const {
    std::string m = "json: cannot unmarshal ";
    m.append(what);
    m.append(" into ");
    m.append(Where(s));
    if (s.want != Want::kRoot) {
      m.append(" of type ");
      m.append(TypeName(s.want));
    }
    return Error::New(std::move(m));
  }

  bool Soft(Error err) {
    if (soft_.ok()) soft_ = std::move(err);
    return true;
  }

  bool Hard(Error err) {
    hard_ = std::move(err);
    return false;
  }

  void SetParam(std::string value) {
    Frame& f = stack_.back();
    (*static_cast<ParamMap*>(f.target))[f.key] = std::move(value);
  }

  // true or false (and, in principle, binary data).
  bool Other(std::string_view what) {
    if (InSkip()) return true;
    Slot s = NextSlot();
    switch (s.want) {
      case Want::kSkip:
        return true;
      case Want::kTime:
        *static_cast<Time*>(s.target) = Time{};
        return Hard(Mismatch(what, s));
      case Want::kRoot:
        return Hard(Mismatch(what, s));
      case Want::kParamValue:
        SetParam(std::string());
        return Soft(Mismatch(what, s));
      default:
        return Soft(Mismatch(what, s));
    }
  }

  bool Number(bool is_int64, int64_t v, std::string_view raw) {
    if (InSkip()) return true;
    Slot s = NextSlot();
    switch (s.want) {
      case Want::kSkip:
        return true;
      case Want::kInt:
      case Want::kType:
        if (!is_int64) {
          bool literal_int = raw.find_first_of(".eE") == std::string_view::npos;
          std::string what = "number " + Clip(raw);
          Error err = Mismatch(what, s);
          return Soft(Error::New(
              err.message() + (literal_int ? " (outside the 64-bit range)" : " (not an integer)")));
        }
        if (s.want == Want::kInt) {
          *static_cast<int64_t*>(s.target) = v;
        } else {
          *static_cast<CheckType*>(s.target) = static_cast<CheckType>(v);
        }
        return true;
      case Want::kUuid:
        return Soft(Mismatch("number", s));
      case Want::kTime:
        *static_cast<Time*>(s.target) = Time{};
        return Hard(Mismatch("number", s));
      default:
        return Hard(Mismatch("number", s));
    }
  }

  // An object or array where the slot wants something else.
  bool StartMismatch(std::string_view what, const Slot& s) {
    switch (s.want) {
      case Want::kSkip:
        break;
      case Want::kTime:
        *static_cast<Time*>(s.target) = Time{};
        return Hard(Mismatch(what, s));
      case Want::kRoot:
        return Hard(Mismatch(what, s));
      case Want::kParamValue:
        SetParam(std::string());
        Soft(Mismatch(what, s));
        break;
      default:
        Soft(Mismatch(what, s));
        break;
    }
    Push(Frame::kSkip, nullptr, {});
    return true;
  }

  AgentConfig* config_;
  std::vector<Frame> stack_;
  Error hard_;  // the failure that ended the decode
  Error soft_;  // the first failure the decode read on after
};

}  // namespace

Error DecodeAgentConfig(std::string_view json, AgentConfig* config) {
  try {
    Validator validator;
    bool valid = Json::sax_parse(json.begin(), json.end(), &validator);
    // The parser got as far as a NUL outside a string when it accepted the document or gave up
    // beyond it; either way that byte is the fault.
    if (std::size_t nul = FirstNulOutsideString(json);
        nul != std::string_view::npos && (valid || validator.position() > nul)) {
      return NulError(json, nul);
    }
    if (!valid) {
      return Error::New(validator.message().empty() ? "json: invalid document"
                                                    : validator.message());
    }
    Binder binder(config);
    bool parsed = Json::sax_parse(json.begin(), json.end(), &binder);
    return binder.Result(parsed);
  } catch (const std::exception& e) {
    return Error::New(std::string("json: decoding failed: ") + e.what());
  } catch (...) {
    return Error::New("json: decoding failed");
  }
}

Error EncodeCheckResult(const CheckResult& result, std::string* json) {
  std::string time;
  if (Error err = platform::FormatRFC3339(result.Time, &time); !err.ok()) {
    return Error::New("json: cannot encode CheckResult.Time: " + err.message());
  }
  std::string out;
  out.reserve(160);
  out.append("{\"SubjectID\":\"").append(result.SubjectID.String());
  out.append("\",\"CheckID\":\"").append(result.CheckID.String());
  out.append("\",\"ID\":\"").append(result.ID.String());
  out.append("\",\"Time\":\"").append(time);
  out.append("\",\"Status\":").append(std::to_string(static_cast<int64_t>(result.Status)));
  out.push_back('}');
  *json = std::move(out);
  return Error();
}

}  // namespace vantorel::shared::model
