// Conversion between Python objects and JSON values.
#include "convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "binding/errors.hpp"
#include "binding/nesting.hpp"
#include "binding/pyref.hpp"
#include "error.hpp"
#include "text.hpp"

namespace orvane::py {

namespace {

constexpr const char* kUnsupported = "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）";

[[noreturn]] void too_deep(int limit) {
  raise(PyExc_TypeError, "嵌套深度超过上限 " + std::to_string(limit) + " 层，拒绝转换");
}

// Whether every byte is below 0x80, eight at a time. The last bytes are read
// as one word that overlaps the ones before, short texts as up to three
// overlapping reads: keys and values are mostly a few bytes long.
bool is_ascii(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t any = 0;
  if (n >= 8) {
    std::uint64_t w;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&w, p + i, 8);
      any |= w;
    }
    std::memcpy(&w, p + n - 8, 8);
    any |= w;
  } else if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    any = head | tail;
  } else if (n > 0) {
    any = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) |
          static_cast<unsigned char>(p[n - 1]);
  }
  return (any & 0x8080808080808080ull) == 0;
}

// ASCII text is already the str's storage: no decoding needed.
PyObject* ascii_str(std::string_view s) {
  PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
  if (o != nullptr && !s.empty()) std::memcpy(PyUnicode_1BYTE_DATA(o), s.data(), s.size());
  return o;
}

// A new str, or nullptr with an exception set. Text from the core is UTF-8;
// a malformed sequence becomes U+FFFD rather than a failure.
PyObject* make_str(std::string_view s) {
  if (is_ascii(s)) return ascii_str(s);
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// The UTF-8 text of a str, which lives as long as the str does. An ASCII
// str's storage is that text already.
std::string_view utf8_of(PyObject* s) {
  if (PyUnicode_IS_COMPACT_ASCII(s)) {
    return {reinterpret_cast<const char*>(PyUnicode_DATA(s)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(s))};
  }
  Py_ssize_t len = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &len);
  if (p == nullptr) rethrow_python();
  return {p, static_cast<std::size_t>(len)};
}

// Room for one more element, made before the element is converted: once a
// converted element exists, appending it must not be able to fail.
void make_room(Json::array_t& arr) {
  if (arr.size() == arr.capacity()) arr.reserve(arr.capacity() < 8 ? 8 : 2 * arr.capacity());
}

// A number that no store holds exactly, met while converting an operand or a
// value to store, or a value of no type conversion takes where its place is
// asked for. Thrown where it is met; each container it sits in adds its own
// step on the way out, so that the entry point can name the whole place.
struct Refused {
  PyObject* type;                 // ValueError, OverflowError or TypeError
  std::string what;               // the message after the place
  std::vector<std::string> path;  // steps from the value outwards: [3], ["key"]
};

// One conversion: the thread's nesting, and whether numbers that no store
// holds exactly are refused (operands, values to store) or converted as they
// always were (values read back that only pass through).
struct Walk {
  Nesting& nesting;
  bool refuse;
  // Whether a value of an unsupported type is named by its place and type
  // (a driver's value in a row to restore, which says which column holds
  // it), rather than by the bare message every other entry point gives.
  bool name_unsupported = false;
};

constexpr std::string_view kIntegerOutOfRange =
    " 的整数超出 64 位整数范围（-2^63 到 2^64-1），存储无法精确保存，拒绝转换";

Json int_to_json(PyObject* obj, bool refuse) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred()) rethrow_python();
    return Json(static_cast<std::int64_t>(v));
  }
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(obj);
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      return Json(static_cast<std::uint64_t>(u));
    }
    PyErr_Clear();
  }
  // As a double it would be stored rounded, and compared rounded.
  if (refuse) throw Refused{PyExc_OverflowError, std::string(kIntegerOutOfRange), {}};
  double d = PyLong_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    raise(PyExc_TypeError, "整数超出 JSON 数值可表示的范围");
  }
  return Json(d);
}

// NaN and the infinities have no JSON form: read back they pass as null, as
// an operand or a stored value they are refused, since a null there would
// match null fields or be stored in place of the number.
Json float_to_json(double d, bool refuse) {
  if (std::isfinite(d)) return Json(d);
  if (!refuse) return Json(nullptr);
  const char* text = std::isnan(d) ? "nan" : d > 0 ? "inf" : "-inf";
  throw Refused{PyExc_ValueError,
                      fmt(" 的值 {} 不是有限数：NaN 与正负无穷既无法存储，也无法与数比较，拒绝转换", {text}), {}};
}

Json to_json(PyObject* obj, Walk& walk);

// `value`, converted where `step()` says it sits in its container: a number
// refused inside it learns that step. The step is written only then.
template <class Step>
Json to_json_at(PyObject* value, Walk& walk, Step&& step) {
  try {
    return to_json(value, walk);
  } catch (Refused& refused) {
    refused.path.push_back("[" + step() + "]");
    throw;
  }
}

// The element at index `at` of a list or tuple, converted.
Json element_to_json(PyObject* item, Walk& walk, std::size_t at) {
  return to_json_at(item, walk, [at] { return std::to_string(at); });
}

// The value of the member `key`, converted.
Json member_value_to_json(PyObject* value, Walk& walk, std::string_view key) {
  return to_json_at(value, walk, [key] { return compact(Json(key)); });
}

// Calls `visit` with each element of a list or tuple, in the order
// converting it reads them.
template <class Visit>
void for_each_element(PyObject* obj, Visit&& visit) {
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    // Element conversion may run host code (str() of a dict key) that
    // changes a list, so re-read the size and own each element.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
      PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(obj, i));
      visit(item.get());
    }
    return;
  }
  PyRef it = PyRef::steal(PyObject_GetIter(obj));
  if (!it) rethrow_python();
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) visit(item.get());
  if (PyErr_Occurred()) rethrow_python();
}

Json seq_to_json(PyObject* obj, Walk& walk) {
  NestingLevel level(walk.nesting);
  Json out(Json::value_t::array);
  auto& arr = out.get_ref<Json::array_t&>();
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    arr.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(obj)));
  }
  for_each_element(obj, [&](PyObject* item) {
    make_room(arr);
    arr.push_back(element_to_json(item, walk, arr.size()));
  });
  return out;
}

// The text a dict key stands for: a str as it is, any other key through
// str(), whose result `holder` keeps alive as long as the view is used.
std::string_view key_text(PyObject* key, PyRef& holder) {
  if (PyUnicode_Check(key)) return utf8_of(key);
  holder = PyRef::steal(PyObject_Str(key));
  if (!holder) rethrow_python();
  return utf8_of(holder.get());
}

// Stores a converted member; of two keys with the same text the later wins.
// Keys that arrive in ascending order (a dict this module returned) go
// straight to the end of the map without a search. The member is made in
// place from the key's text and the converted value, which is moved only
// once its node exists: a failed allocation leaves it to the caller whole.
void put_member(Json::object_t& map, std::string_view text, Json& converted) {
  auto at = map.end();
  if (!map.empty() && !(std::prev(at)->first < text)) {
    at = map.lower_bound(text);
    if (at != map.end() && at->first == text) {
      at->second = std::move(converted);
      return;
    }
  }
  map.emplace_hint(at, std::piecewise_construct, std::forward_as_tuple(text),
                   std::forward_as_tuple(std::move(converted)));
}

// A dict subclass is read in the order it yields its keys, which need not be
// its storage order (an OrderedDict after move_to_end, a subclass with its
// own __iter__): of two keys with the same text, the later in that order wins.
Json dict_subclass_to_json(PyObject* obj, Walk& walk) {
  NestingLevel level(walk.nesting);
  Json out(Json::value_t::object);
  auto& map = out.get_ref<Json::object_t&>();
  PyRef it = PyRef::steal(PyObject_GetIter(obj));
  if (!it) rethrow_python();
  while (PyRef key = PyRef::steal(PyIter_Next(it.get()))) {
    PyRef holder;
    const std::string_view text = key_text(key.get(), holder);
    PyRef value = PyRef::steal(PyObject_GetItem(obj, key.get()));
    if (!value) rethrow_python();
    Json converted = member_value_to_json(value.get(), walk, text);
    put_member(map, text, converted);
  }
  if (PyErr_Occurred()) rethrow_python();
  return out;
}

// The members of the exact dict `obj` whose key text `take` takes,
// converted; every key's text is read, in the dict's order.
template <class Take>
Json exact_dict_to_json(PyObject* obj, Walk& walk, Take&& take) {
  NestingLevel level(walk.nesting);
  Json out(Json::value_t::object);
  auto& map = out.get_ref<Json::object_t&>();
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  const Py_ssize_t size = PyDict_GET_SIZE(obj);
  while (PyDict_Next(obj, &pos, &k, &v)) {
    PyRef key = PyRef::borrow(k);
    PyRef value = PyRef::borrow(v);
    PyRef holder;
    const std::string_view text = key_text(key.get(), holder);
    if (!take(text)) continue;
    Json converted = member_value_to_json(value.get(), walk, text);
    if (PyDict_GET_SIZE(obj) != size) {
      raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    put_member(map, text, converted);
  }
  return out;
}

Json dict_to_json(PyObject* obj, Walk& walk) {
  // An exact dict's storage order is its order; only subclasses pay for
  // iterating through Python.
  if (!PyDict_CheckExact(obj)) return dict_subclass_to_json(obj, walk);
  return exact_dict_to_json(obj, walk, [](std::string_view) { return true; });
}

Json to_json(PyObject* obj, Walk& walk) {
  if (walk.nesting.depth() > kMaxInputDepth) too_deep(kMaxInputDepth);
  // The exact built-in types first: they are nearly every value, and each
  // costs one comparison instead of a walk through the subclass checks.
  PyTypeObject* type = Py_TYPE(obj);
  if (type == &PyUnicode_Type) return Json(utf8_of(obj));
  if (type == &PyDict_Type) return dict_to_json(obj, walk);
  if (type == &PyLong_Type) return int_to_json(obj, walk.refuse);
  if (type == &PyFloat_Type) return float_to_json(PyFloat_AS_DOUBLE(obj), walk.refuse);
  if (type == &PyList_Type) return seq_to_json(obj, walk);
  if (obj == Py_None) return Json(nullptr);
  if (PyBool_Check(obj)) return Json(obj == Py_True);
  if (PyLong_Check(obj)) return int_to_json(obj, walk.refuse);
  if (PyFloat_Check(obj)) {
    double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) rethrow_python();
    return float_to_json(d, walk.refuse);
  }
  if (PyUnicode_Check(obj)) return Json(utf8_of(obj));
  if (PyList_Check(obj) || PyTuple_Check(obj)) return seq_to_json(obj, walk);
  if (PyDict_Check(obj)) return dict_to_json(obj, walk);
  if (walk.name_unsupported) {
    throw Refused{PyExc_TypeError, fmt(" 的值是 {}：{}", {Py_TYPE(obj)->tp_name, kUnsupported}), {}};
  }
  raise(PyExc_TypeError, kUnsupported);
}

// Dict keys repeat from one document to the next, so the str objects made for
// short ASCII keys are kept and handed out again: the copy is skipped and the
// dict insertion reuses the hash the str caches. A slot holds whichever key
// last hashed to it; a str is immutable, so sharing one between results is
// invisible to the host. The table is touched only under the interpreter lock
// and belongs to the first interpreter that uses it; keys made in another
// interpreter are not shared. Its memory is bounded by its size.
class KeyCache {
 public:
  // A new reference to a str for `key`, or nullptr with an exception set.
  // An empty view may hold no pointer at all, so it is never handed to memcmp.
  PyObject* get(std::string_view key) {
    if (key.size() > kMaxKeyBytes || !is_ascii(key)) return make_str(key);
    PyInterpreterState* here = PyInterpreterState_Get();
    if (owner_ == nullptr) owner_ = here;
    if (owner_ != here) return make_str(key);
    PyObject*& slot = slots_[slot_of(key)];
    if (slot != nullptr && static_cast<std::size_t>(PyUnicode_GET_LENGTH(slot)) == key.size() &&
        (key.empty() || std::memcmp(PyUnicode_1BYTE_DATA(slot), key.data(), key.size()) == 0)) {
      return Py_NewRef(slot);
    }
    PyObject* made = ascii_str(key);
    if (made == nullptr) return nullptr;
    Py_XSETREF(slot, Py_NewRef(made));
    return made;
  }

 private:
  static constexpr std::size_t kSlots = 1024;  // a power of two
  // Longer keys are rarely repeated names; they are made afresh.
  static constexpr std::size_t kMaxKeyBytes = 64;

  // From the length and the first and last eight bytes (fewer, overlapping,
  // for a shorter key): a collision only costs a fresh str.
  static std::size_t slot_of(std::string_view key) {
    const char* p = key.data();
    const std::size_t n = key.size();
    std::uint64_t head = 0, tail = 0;
    if (n >= 8) {
      std::memcpy(&head, p, 8);
      std::memcpy(&tail, p + n - 8, 8);
    } else if (n >= 4) {
      std::uint32_t h4, t4;
      std::memcpy(&h4, p, 4);
      std::memcpy(&t4, p + n - 4, 4);
      head = h4;
      tail = t4;
    } else if (n > 0) {
      head = static_cast<unsigned char>(p[0]) | static_cast<unsigned>(static_cast<unsigned char>(p[n / 2])) << 8 |
             static_cast<unsigned>(static_cast<unsigned char>(p[n - 1])) << 16;
    }
    std::uint64_t h = (head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full) ^ n;
    h ^= h >> 29;
    return static_cast<std::size_t>(h * 0xBF58476D1CE4E5B9ull >> 54) & (kSlots - 1);
  }

  PyInterpreterState* owner_ = nullptr;
  PyObject* slots_[kSlots] = {};
};

KeyCache key_cache;

// A dict sized for its members up front, so that inserting them never
// resizes it.
PyObject* new_dict(std::size_t members) {
#if PY_VERSION_HEX < 0x030D0000
  return _PyDict_NewPresized(static_cast<Py_ssize_t>(members));
#else
  (void)members;
  return PyDict_New();
#endif
}

// Builds the Python form of `value`. With Take, every container is emptied
// as soon as its members are converted, while its nodes are still in cache:
// freeing the value afterwards would walk it all a second time.
template <bool Take>
PyObject* make_py(std::conditional_t<Take, Json&, const Json&> value, Nesting& nesting) {
  if (nesting.depth() > kMaxOutputDepth) too_deep(kMaxOutputDepth);
  switch (value.type()) {
    case Json::value_t::null: return py_none();
    case Json::value_t::boolean: return py_bool(*value.template get_ptr<const Json::boolean_t*>());
    case Json::value_t::number_integer:
      return PyLong_FromLongLong(*value.template get_ptr<const Json::number_integer_t*>());
    case Json::value_t::number_unsigned:
      return PyLong_FromUnsignedLongLong(*value.template get_ptr<const Json::number_unsigned_t*>());
    case Json::value_t::number_float:
      return PyFloat_FromDouble(*value.template get_ptr<const Json::number_float_t*>());
    case Json::value_t::string: return py_str(*value.template get_ptr<const Json::string_t*>());
    case Json::value_t::array: {
      NestingLevel level(nesting);
      auto& arr = *value.template get_ptr<std::conditional_t<Take, Json::array_t*, const Json::array_t*>>();
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(arr.size())));
      if (!list) rethrow_python();
      Py_ssize_t i = 0;
      for (auto& item : arr) {
        PyObject* o = make_py<Take>(item, nesting);
        if (o == nullptr) rethrow_python();
        PyList_SET_ITEM(list.get(), i++, o);
      }
      if constexpr (Take) arr.clear();
      return list.release();
    }
    case Json::value_t::object: {
      NestingLevel level(nesting);
      auto& map = *value.template get_ptr<std::conditional_t<Take, Json::object_t*, const Json::object_t*>>();
      PyRef dict = PyRef::steal(new_dict(map.size()));
      if (!dict) rethrow_python();
      for (auto& [k, v] : map) {
        PyRef key = PyRef::steal(key_cache.get(k));
        if (!key) rethrow_python();
        PyRef val = PyRef::steal(make_py<Take>(v, nesting));
        if (!val) rethrow_python();
        if (PyDict_SetItem(dict.get(), key.get(), val.get()) < 0) rethrow_python();
      }
      if constexpr (Take) map.clear();
      return dict.release();
    }
    default:
      raise(PyExc_TypeError, "不支持的 JSON 值");
  }
}

}  // namespace

PyObject* py_str(std::string_view s) {
  PyObject* o = make_str(s);
  if (o == nullptr) rethrow_python();
  return o;
}

PyObject* py_name(std::string_view s) {
  PyObject* o = key_cache.get(s);
  if (o == nullptr) rethrow_python();
  return o;
}

std::string Place::text() const {
  std::string out(argument);
  if (member) out += "[" + compact(Json(*member)) + "]";
  if (element) out += "[" + std::to_string(*element) + "]";
  return out;
}

namespace {

// What `convert` returns; a number it refuses is raised as a Python
// exception naming its place below `place`.
template <class Convert>
Json refusing_at(const Place& place, Convert&& convert) {
  try {
    return convert();
  } catch (Refused& refused) {
    std::string where = place.text();
    for (auto step = refused.path.rbegin(); step != refused.path.rend(); ++step) where += *step;
    raise(refused.type, where + refused.what);
  }
}

}  // namespace

Json py_to_json(PyObject* obj, const Place& place) {
  Walk walk{Nesting::of_this_thread(), true};
  return refusing_at(place, [&] { return to_json(obj, walk); });
}

Json read_back_to_json(PyObject* obj) {
  Walk walk{Nesting::of_this_thread(), false};
  return to_json(obj, walk);
}

Json read_back_to_json(PyObject* obj, const Place& place) {
  Walk walk{Nesting::of_this_thread(), false, true};
  return refusing_at(place, [&] { return to_json(obj, walk); });
}

std::vector<DictMember> dict_members(PyObject* dict) {
  std::vector<DictMember> out;
  if (PyDict_CheckExact(dict)) {
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    out.reserve(static_cast<std::size_t>(size));
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(dict, &pos, &k, &v)) {
      PyRef key = PyRef::borrow(k);
      PyRef value = PyRef::borrow(v);
      PyRef holder;
      std::string text(key_text(key.get(), holder));
      if (PyDict_GET_SIZE(dict) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
      out.push_back({std::move(text), std::move(key), std::move(value)});
    }
  } else {
    PyRef it = PyRef::steal(PyObject_GetIter(dict));
    if (!it) rethrow_python();
    while (PyRef key = PyRef::steal(PyIter_Next(it.get()))) {
      PyRef holder;
      std::string text(key_text(key.get(), holder));
      PyRef value = PyRef::steal(PyObject_GetItem(dict, key.get()));
      if (!value) rethrow_python();
      out.push_back({std::move(text), std::move(key), std::move(value)});
    }
    if (PyErr_Occurred()) rethrow_python();
  }
  // Stable, so that of equal texts the one read last ends its run and wins.
  std::stable_sort(out.begin(), out.end(), [](const DictMember& a, const DictMember& b) { return a.text < b.text; });
  auto last_of_run = std::unique(out.rbegin(), out.rend(),
                                  [](const DictMember& a, const DictMember& b) { return a.text == b.text; });
  out.erase(out.begin(), last_of_run.base());
  return out;
}

Json each_element_to_json(PyObject* seq, std::size_t count, const std::function<bool(Json&)>& take,
                          const Place& place) {
  Walk walk{Nesting::of_this_thread(), true};
  // The check converting the sequence whole makes before its elements.
  if (walk.nesting.depth() > kMaxInputDepth) too_deep(kMaxInputDepth);
  NestingLevel level(walk.nesting);
  return refusing_at(place, [&] {
    Json rest(Json::value_t::array);
    auto& held = rest.get_ref<Json::array_t&>();
    std::size_t taken = 0;
    std::size_t at = 0;
    bool taking = count > 0;
    for_each_element(seq, [&](PyObject* item) {
      if (!taking) {
        make_room(held);
        held.push_back(element_to_json(item, walk, at++));
        return;
      }
      Json converted = element_to_json(item, walk, at++);
      taking = take(converted) && ++taken < count;
    });
    return rest;
  });
}

Json member_to_json(PyObject* value, const Place& place) {
  Walk walk{Nesting::of_this_thread(), true};
  NestingLevel level(walk.nesting);
  return refusing_at(place, [&] { return to_json(value, walk); });
}

namespace {

// Whether converting `value`, `below` levels under the thread's nesting,
// runs no host code and cannot fail short of memory: exact built-in types,
// str keys, text that has a UTF-8 form, integers that fit, within the depth
// bound and the stack. Bounded by that depth.
bool is_plain(PyObject* value, const Nesting& nesting, int below) {
  if (nesting.depth() + below > kMaxInputDepth || nesting.stack_short()) return false;
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyUnicode_Type) {
    if (PyUnicode_IS_COMPACT_ASCII(value)) return true;
    Py_ssize_t len = 0;
    if (PyUnicode_AsUTF8AndSize(value, &len) != nullptr) return true;
    PyErr_Clear();
    return false;
  }
  if (type == &PyLong_Type) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(value, &overflow);
    return overflow == 0;
  }
  // A float that is not finite is refused by conversion, which the whole
  // document's conversion must be the one to report.
  if (type == &PyFloat_Type) return std::isfinite(PyFloat_AS_DOUBLE(value));
  if (type == &PyBool_Type || value == Py_None) return true;
  if (type == &PyList_Type || type == &PyTuple_Type) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(value); ++i) {
      if (!is_plain(PySequence_Fast_GET_ITEM(value, i), nesting, below + 1)) return false;
    }
    return true;
  }
  if (type != &PyDict_Type) return false;
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  while (PyDict_Next(value, &pos, &k, &v)) {
    if (Py_TYPE(k) != &PyUnicode_Type || !is_plain(k, nesting, below + 1) || !is_plain(v, nesting, below + 1)) {
      return false;
    }
  }
  return true;
}

// The members `fields` of a plain document, converted as to_json would
// convert them there; nullopt for a document that is not plain.
std::optional<Json> plain_fields(PyObject* doc, std::span<const std::string_view> fields, Walk& walk) {
  if (Py_TYPE(doc) != &PyDict_Type || !is_plain(doc, walk.nesting, 0)) return std::nullopt;
  return exact_dict_to_json(
      doc, walk, [&](std::string_view text) { return std::binary_search(fields.begin(), fields.end(), text); });
}

}  // namespace

std::optional<Json::array_t> member_field_rows(PyObject* list, std::span<const std::string_view> fields) {
  // The levels member_to_json and seq_to_json open around each document.
  Walk walk{Nesting::of_this_thread(), true};
  NestingLevel member(walk.nesting);
  if (walk.nesting.depth() > kMaxInputDepth) return std::nullopt;
  NestingLevel level(walk.nesting);
  Json rows(Json::value_t::array);
  auto& arr = rows.get_ref<Json::array_t&>();
  arr.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
  // No host code runs here, so the list keeps its size.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    auto doc = plain_fields(PyList_GET_ITEM(list, i), fields, walk);
    if (!doc) return std::nullopt;
    arr.push_back(std::move(*doc));
  }
  return std::move(arr);
}

Json member_row_to_json(PyObject* doc, const Place& place) {
  Walk walk{Nesting::of_this_thread(), true};
  NestingLevel member(walk.nesting);
  NestingLevel level(walk.nesting);
  return refusing_at(place, [&] { return to_json(doc, walk); });
}

PyObject* json_to_py(const Json& value) { return make_py<false>(value, Nesting::of_this_thread()); }

PyObject* to_py(Json&& value) { return make_py<true>(value, Nesting::of_this_thread()); }

PyObject* sorted_set(const permission::NameSet& names) {
  if (!names) return py_none();
  // The set already iterates in ascending byte order.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(names->size())));
  if (!list) rethrow_python();
  Py_ssize_t i = 0;
  for (const auto& n : *names) PyList_SET_ITEM(list.get(), i++, py_str(n));
  return list.release();
}

void err(std::string message) {
  CoreError e = CoreError::from_message(std::move(message));
  const char* code = "other";
  switch (e.kind) {
    case CoreErrorKind::Permission: code = "permission_denied"; break;
    case CoreErrorKind::NoContext: code = "no_context"; break;
    case CoreErrorKind::Text2Query: code = "profile_blocked"; break;
    // A walk of the core stopped where conversion would have: the same
    // exception, for the same fault.
    case CoreErrorKind::StackExhausted: raise(PyExc_RecursionError, e.message);
    case CoreErrorKind::Other: break;
  }
  PyRef text = PyRef::steal(py_str(e.message));
  PyRef exc = PyRef::steal(PyObject_CallOneArg(PyExc_RuntimeError, text.get()));
  if (!exc) rethrow_python();
  PyRef code_obj = PyRef::steal(PyUnicode_FromString(code));
  if (!code_obj || PyObject_SetAttrString(exc.get(), "code", code_obj.get()) < 0) {
    PyErr_Clear();  // raised without `code` rather than not at all
  }
  PyErr_SetObject(PyExc_RuntimeError, exc.get());
  throw PyErrorSet{};
}

namespace {

// The member of a context dict, or nullptr when absent or None.
PyObject* ctx_member(PyObject* ctx, const char* key) {
  PyObject* value = PyDict_GetItemString(ctx, key);  // borrowed
  return value == Py_None ? nullptr : value;
}

// A user id or role list of another type would be read as none: the context
// would read nothing, or be refused with a permission error that names no
// type, instead of being told what is wrong.
void check_ctx_members(PyObject* ctx) {
  for (const char* key : {"userId", "role"}) {
    PyObject* value = ctx_member(ctx, key);
    if (value != nullptr && !PyUnicode_Check(value)) {
      raise(PyExc_TypeError, std::string("ctx 的 ") + key + " 必须是 str 或 None，实际为 " + Py_TYPE(value)->tp_name);
    }
  }
  PyObject* roles = ctx_member(ctx, "roles");
  if (roles == nullptr) return;
  if (!PyList_Check(roles) && !PyTuple_Check(roles)) {
    raise(PyExc_TypeError, std::string("ctx 的 roles 必须是 str 的 list 或 tuple，或 None，实际为 ") + Py_TYPE(roles)->tp_name);
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(roles);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* role = PySequence_Fast_GET_ITEM(roles, i);
    if (!PyUnicode_Check(role)) {
      raise(PyExc_TypeError, std::string("ctx 的 roles 只能含 str，实际含 ") + Py_TYPE(role)->tp_name);
    }
  }
}

}  // namespace

std::optional<permission::Context> ctx_from(PyObject* ctx) {
  if (ctx == nullptr || ctx == Py_None) return std::nullopt;
  if (!PyDict_Check(ctx)) {
    raise(PyExc_TypeError, std::string("ctx 必须是 dict 或 None，实际为 ") + Py_TYPE(ctx)->tp_name);
  }
  check_ctx_members(ctx);
  return permission::context_from_value(py_to_json(ctx, Place{"ctx"}));
}

}  // namespace orvane::py
