// One field table per record drives every form of it: the JSON value (files and API answers),
// the strict decoder, the direct compact writer of the state snapshot and, through
// VisitFieldAt, the quick meta.json reader. A record's fields are listed once, in key order,
// so a new field is one line and every form has it.
//
// A record opts in by specialising RecordTable (after its struct, in its own header):
//   template <> struct core::RecordTable<PageMeta> {
//     static constexpr std::string_view name = "PageMeta";          // the decoder's record name
//     static constexpr std::string_view goType = "storage.PageMeta"; // its type as a field of another
//     static constexpr auto fields = std::tuple{core::Key("id", &PageMeta::ID), ...};
//   };
#pragma once

#include "core/json.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelorix::core {

// When a field's key is written.
enum class Write : uint8_t {
  Always,
  // Only when the value differs from a new record's (a text or list not empty, a switch that is
  // not in its default position, a count not zero): keys beyond a record's first form, so
  // files that never use them stay byte for byte as they were.
  UnlessDefault,
  NullWhenEmpty,  // always; an empty list as null
};

// Where a field's key appears. The state snapshot leaves out what only the background workers
// read; files and the API answers that show a stored record carry everything.
enum Shown : uint8_t { kInFile = 1, kInState = 2, kEverywhere = kInFile | kInState };

template <class R, class M>
struct Field {
  std::string_view key;  // plain ASCII: written without escapes
  M R::*member;
  Write write = Write::Always;
  uint8_t shown = kEverywhere;
};

template <class R, class M>
constexpr Field<R, M> Key(std::string_view key, M R::*member, Write write = Write::Always,
                          uint8_t shown = kEverywhere) {
  return {key, member, write, shown};
}

template <class R>
struct RecordTable;

template <class T>
concept Record = requires { RecordTable<T>::fields; };

namespace detail {

struct AnyMember {
  template <class T>
  operator T() const;
};

// How many members an aggregate has: the most initialisers it takes.
template <class R, class... A>
constexpr size_t memberCount() {
  if constexpr (requires { R{A{}..., AnyMember{}}; }) return memberCount<R, A..., AnyMember>();
  else return sizeof...(A);
}

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Element = T;
};

template <class R>
const R& defaults() {
  static const R d{};
  return d;
}

template <class R, class F>
bool written(const F& f, const R& r, uint8_t form) {
  if (!(f.shown & form)) return false;
  if (f.write == Write::UnlessDefault) return !(r.*f.member == defaults<R>().*f.member);
  return true;
}

}  // namespace detail

// Calls f with each field of R's table, in key order. A member missing from the table does not
// compile: a record's fields are all in its table.
template <Record R, class F>
constexpr void ForEachField(F&& f) {
  constexpr auto& fields = RecordTable<R>::fields;
  static_assert(detail::memberCount<R>() == std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>,
                "every member of a record has its row in the record's field table");
  std::apply([&](const auto&... fs) { (f(fs), ...); }, fields);
}

// Calls f with field number k (table order) and returns its answer; false for no such field.
// A switch, so that a reader that looks fields up by number (the quick meta.json reader, for
// every field of every page at start-up) jumps to its field instead of counting up to it.
template <Record R, class F>
bool VisitFieldAt(size_t k, F&& f) {
  constexpr auto& fields = RecordTable<R>::fields;
  constexpr size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  static_assert(n <= 48, "a record of more fields needs more cases below");
#define PELORIX_FIELD_CASE(i)                                    \
  case i:                                                        \
    if constexpr (i < n) return f(std::get<(i < n ? i : 0)>(fields)); \
    else return false;
  switch (k) {
    PELORIX_FIELD_CASE(0)
    PELORIX_FIELD_CASE(1)
    PELORIX_FIELD_CASE(2)
    PELORIX_FIELD_CASE(3)
    PELORIX_FIELD_CASE(4)
    PELORIX_FIELD_CASE(5)
    PELORIX_FIELD_CASE(6)
    PELORIX_FIELD_CASE(7)
    PELORIX_FIELD_CASE(8)
    PELORIX_FIELD_CASE(9)
    PELORIX_FIELD_CASE(10)
    PELORIX_FIELD_CASE(11)
    PELORIX_FIELD_CASE(12)
    PELORIX_FIELD_CASE(13)
    PELORIX_FIELD_CASE(14)
    PELORIX_FIELD_CASE(15)
    PELORIX_FIELD_CASE(16)
    PELORIX_FIELD_CASE(17)
    PELORIX_FIELD_CASE(18)
    PELORIX_FIELD_CASE(19)
    PELORIX_FIELD_CASE(20)
    PELORIX_FIELD_CASE(21)
    PELORIX_FIELD_CASE(22)
    PELORIX_FIELD_CASE(23)
    PELORIX_FIELD_CASE(24)
    PELORIX_FIELD_CASE(25)
    PELORIX_FIELD_CASE(26)
    PELORIX_FIELD_CASE(27)
    PELORIX_FIELD_CASE(28)
    PELORIX_FIELD_CASE(29)
    PELORIX_FIELD_CASE(30)
    PELORIX_FIELD_CASE(31)
    PELORIX_FIELD_CASE(32)
    PELORIX_FIELD_CASE(33)
    PELORIX_FIELD_CASE(34)
    PELORIX_FIELD_CASE(35)
    PELORIX_FIELD_CASE(36)
    PELORIX_FIELD_CASE(37)
    PELORIX_FIELD_CASE(38)
    PELORIX_FIELD_CASE(39)
    PELORIX_FIELD_CASE(40)
    PELORIX_FIELD_CASE(41)
    PELORIX_FIELD_CASE(42)
    PELORIX_FIELD_CASE(43)
    PELORIX_FIELD_CASE(44)
    PELORIX_FIELD_CASE(45)
    PELORIX_FIELD_CASE(46)
    PELORIX_FIELD_CASE(47)
    default: return false;
  }
#undef PELORIX_FIELD_CASE
}

// The keys of R's table, in order.
template <Record R>
constexpr auto RecordKeys() {
  return std::apply([](const auto&... fs) { return std::array<std::string_view, sizeof...(fs)>{fs.key...}; },
                    RecordTable<R>::fields);
}

// ---- the JSON value ----

template <Record R>
Json RecordToJson(const R& r, uint8_t form = kInFile);

namespace detail {

template <class M>
Json toJsonValue(const M& v, Write write, uint8_t form) {
  if constexpr (Record<M>) {
    return RecordToJson(v, form);
  } else if constexpr (IsVector<M>::value) {
    if (write == Write::NullWhenEmpty && v.empty()) return nullptr;
    Json a = Json::array();
    for (const auto& e : v) a.push_back(toJsonValue(e, Write::Always, form));
    return a;
  } else {
    return Json(v);
  }
}

}  // namespace detail

template <Record R>
Json RecordToJson(const R& r, uint8_t form) {
  Json j = Json::object();
  ForEachField<R>([&](const auto& f) {
    if (detail::written(f, r, form)) j[std::string(f.key)] = detail::toJsonValue(r.*f.member, f.write, form);
  });
  return j;
}

// ---- the compact text, written directly: the bytes of DumpCompact(RecordToJson(r, form)) ----

template <Record R>
void AppendRecordJson(std::string& out, const R& r, uint8_t form);

namespace detail {

template <class M>
void appendValue(std::string& out, const M& v, Write write, uint8_t form) {
  if constexpr (std::is_same_v<M, std::string>) {
    AppendJSONString(out, v);
  } else if constexpr (std::is_same_v<M, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<M>) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  } else if constexpr (Record<M>) {
    AppendRecordJson(out, v, form);
  } else {
    static_assert(IsVector<M>::value, "a field is a text, a number, a switch, a record or a list of them");
    if (write == Write::NullWhenEmpty && v.empty()) {
      out += "null";
      return;
    }
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      appendValue(out, v[i], Write::Always, form);
    }
    out.push_back(']');
  }
}

}  // namespace detail

template <Record R>
void AppendRecordJson(std::string& out, const R& r, uint8_t form) {
  out.push_back('{');
  bool first = true;
  ForEachField<R>([&](const auto& f) {
    if (!detail::written(f, r, form)) return;
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out += f.key;
    out += "\":";
    detail::appendValue(out, r.*f.member, f.write, form);
  });
  out.push_back('}');
}

// ---- strict decoding ----

// Decodes j into out as JsonReader does, field by field in table order; the first wrong type
// is the answer. typeName names the record in error texts; a nested record is named by its
// path from there ("EnqueueRequest.settings"), as Go's decoder names it. Null entries of a
// list of records are dropped.
template <Record R>
Status RecordFromJson(const Json& j, R& out, std::string_view typeName = RecordTable<R>::name) {
  JsonReader r(j, std::string(typeName));
  ForEachField<R>([&](const auto& f) {
    if (!r.ok()) return;
    using M = std::remove_cvref_t<decltype(out.*f.member)>;
    M& v = out.*f.member;
    if constexpr (std::is_same_v<M, std::string>) r.Str(f.key, v);
    else if constexpr (std::is_same_v<M, bool>) r.Bool(f.key, v);
    else if constexpr (std::is_same_v<M, int>) r.Int(f.key, v);
    else if constexpr (std::is_same_v<M, int64_t>) r.Int64(f.key, v);
    else if constexpr (std::is_same_v<M, std::vector<int>>) r.IntList(f.key, v);
    else if constexpr (std::is_same_v<M, std::vector<std::string>>) r.StrList(f.key, v);
    else if constexpr (Record<M>) {
      const Json* value = r.Raw(f.key);
      if (!value) return;
      if (!value->is_object()) {
        r.Fail(JsonTypeError(typeName, f.key, *value, RecordTable<M>::goType, false));
        return;
      }
      if (Status st = RecordFromJson(*value, v, std::string(typeName) + "." + std::string(f.key)); !st)
        r.Fail(st.error());
    } else {
      using E = typename detail::IsVector<M>::Element;
      static_assert(Record<E>, "a list is of numbers, texts or records");
      const Json* value = r.Raw(f.key);
      if (!value) return;
      const std::string listType = "[]" + std::string(RecordTable<E>::goType);
      if (!value->is_array()) {
        r.Fail(JsonTypeError(typeName, f.key, *value, listType, false));
        return;
      }
      M list;
      for (const Json& e : *value) {
        if (e.is_null()) continue;  // nothing to keep
        if (!e.is_object()) {
          r.Fail(JsonTypeError(typeName, f.key, e, RecordTable<E>::goType, false, listType));
          return;
        }
        E item;
        if (Status st = RecordFromJson(e, item, std::string(typeName) + "." + std::string(f.key)); !st) {
          r.Fail(st.error());
          return;
        }
        list.push_back(std::move(item));
      }
      v = std::move(list);
    }
  });
  return r.status();
}

}  // namespace pelorix::core
