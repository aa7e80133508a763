/*
 * Turns Value trees into keyed archives and back. For writing, encode() lets an Encoder walk the
 * root entries, which appends each object to one flat list and refers to it by index, and then
 * wraps that list and the "$top" dictionary into the finished plist. For reading, decodeTop()
 * checks the outer layout and a Decoder follows the references from "$top" recursively, with
 * limits on depth, cycles and total size. A failure anywhere below travels up as an empty
 * optional, so no partial result is returned.
 */
#include "platform/KeyedArchive.h"

#include <cstdlib>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <utility>

#include "platform/FileIO.h"
#include "platform/SafeFile.h"
#include "platform/PlistNode.h"

namespace platform::archive {

namespace {

using plist_detail::kMaxDepth;
using plist_detail::kNodeBytes;
using plist_detail::Node;
using plist_detail::traceRefusal;

// encode() writes both constants. On reading, decodeTop() compares only the archiver name.
constexpr const char* kArchiver = "NSKeyedArchiver";
constexpr std::uint64_t kVersion = 100000;

// Text an archive cannot hold unchanged: with a NUL character, or not UTF-8.
bool badText(const std::string& s) { return s.find('\0') != std::string::npos || !plist_detail::isUtf8(s); }

// Keys of a coder that start with "$" are reserved for the archive; a field of that name is
// stored with one more "$" in front.
std::string escapeKey(const std::string& k) { return !k.empty() && k[0] == '$' ? "$" + k : k; }

bool isInlineScalar(const Value& v) { return v.isBool() || v.isInteger() || v.isReal(); }

// Call it only for what isInlineScalar() accepts, since anything that is neither bool nor integer
// is taken as a real. A negative integer is passed as its two's complement bits: -1 goes in as
// 2^64 - 1.
plist_t scalarNode(const Value& v) {
  if (v.isBool()) return plist_new_bool(v.asBool() ? 1 : 0);
  if (v.isInteger()) return plist_new_uint(static_cast<uint64_t>(v.asInt()));
  return plist_new_real(v.asReal());
}

// Builds the object list of one archive. Objects are only ever appended, or replaced in place, so
// an index once handed out stays valid as a UID. After a failure the list may hold half-finished
// objects, and encode() drops the whole encoder then.
class Encoder {
 public:
  explicit Encoder(const std::vector<ClassInfo>& classes) : objects_(plist_new_array()) {
    // If a class name is listed twice, the later entry wins.
    for (const auto& c : classes) known_[c.name] = c.ancestors;
    // Has to be the first item: object() answers 0 for a null value and relies on "$null" being
    // there.
    plist_array_append_item(objects_.get(), plist_new_string("$null"));
  }

  // The "$top" dictionary; objects are added to objects_ as they are met.
  Node top(const Dictionary& top) {
    Node dict(plist_new_dict());
    for (const auto& [key, value] : top) {
      // Root keys are stored as given, without escapeKey(), and decodeTop() likewise takes them
      // back without removing a "$".
      if (badText(key) || !field(dict.get(), key, value, 1)) return nullptr;
    }
    return dict;
  }

  // Hands the list over and leaves the encoder without one, so it must come after top() and be the
  // last call.
  Node takeObjects() { return std::move(objects_); }

 private:
  // The array takes ownership of the node, and the result is the node's index, which serves as its
  // UID.
  std::uint64_t add(plist_t node) {
    plist_array_append_item(objects_.get(), node);
    return plist_array_get_size(objects_.get()) - 1;
  }

  // Writes the class object on first use and returns the remembered index afterwards, so a
  // thousand records of one class share a single class object. For "Item" with ancestors {"Base",
  // "NSObject"}, "$classes" becomes ["Item", "Base", "NSObject"].
  std::uint64_t classUid(const std::string& name) {
    auto it = classUids_.find(name);
    if (it != classUids_.end()) return it->second;
    plist_t cls = plist_new_dict();
    plist_t chain = plist_new_array();
    plist_array_append_item(chain, plist_new_string(name.c_str()));
    auto known = known_.find(name);
    if (known != known_.end()) {
      for (const auto& a : known->second) plist_array_append_item(chain, plist_new_string(a.c_str()));
    } else {
      // Classes that were not registered get "NSObject" as their only ancestor. The standard ones,
      // such as "NSArray", normally come this way.
      plist_array_append_item(chain, plist_new_string("NSObject"));
    }
    plist_dict_set_item(cls, "$classes", chain);
    plist_dict_set_item(cls, "$classname", plist_new_string(name.c_str()));
    const std::uint64_t uid = add(cls);
    classUids_[name] = uid;
    return uid;
  }

  // A field of a record or a root entry: numbers and bools inline, everything else by reference.
  bool field(plist_t dict, const std::string& key, const Value& v, int depth) {
    plist_t node = nullptr;
    if (isInlineScalar(v)) {
      node = scalarNode(v);
    } else {
      auto uid = object(v, depth);
      if (!uid) return false;
      node = plist_new_uid(*uid);
    }
    plist_dict_set_item(dict, key.c_str(), node);
    return true;
  }

  // Adds the value and everything below it and returns its index. Equal values are not merged: the
  // same text used twice becomes two objects. The depth grows by one per container or record
  // level, and passing kMaxDepth fails the whole encode.
  std::optional<std::uint64_t> object(const Value& v, int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    switch (v.type()) {
      case Value::Type::Null: return 0;
      case Value::Type::Bool:
      case Value::Type::Integer:
      case Value::Type::Real: return add(scalarNode(v));
      case Value::Type::String:
        // plist_new_string() reads up to the first NUL, so such text would be cut short without
        // notice if it were let through.
        if (badText(v.asString())) return std::nullopt;
        return add(plist_new_string(v.asString().c_str()));
      case Value::Type::Data: {
        const Data& d = v.asData();
        return add(plist_new_data(reinterpret_cast<const char*>(d.data()), d.size()));
      }
      case Value::Type::Date: {
        plist_t date = plist_new_dict();
        plist_dict_set_item(date, "NS.time", plist_new_real(v.asDate()->secondsSinceReferenceDate()));
        const std::uint64_t uid = add(date);
        // The date node already belongs to the list but may still be filled in through its
        // pointer. Its index is taken first, so the class object, if new, comes after it.
        plist_dict_set_item(date, "$class", plist_new_uid(classUid("NSDate")));
        return uid;
      }
      case Value::Type::Array: {
        // The container takes its index before its elements, as the archiver numbers them.
        const std::uint64_t uid = add(plist_new_dict());
        // Held in a Node so that an early return in the loop frees it; release() below passes it
        // to the array object once all elements are in.
        Node refs(plist_new_array());
        for (const auto& item : v.asArray()) {
          auto child = object(item, depth + 1);
          if (!child) return std::nullopt;
          plist_array_append_item(refs.get(), plist_new_uid(*child));
        }
        plist_t arr = plist_array_get_item(objects_.get(), static_cast<uint32_t>(uid));
        plist_dict_set_item(arr, "NS.objects", refs.release());
        plist_dict_set_item(arr, "$class", plist_new_uid(classUid("NSArray")));
        return uid;
      }
      case Value::Type::Dictionary: {
        // Only a text under this key makes a record. A dictionary whose "$classname" is, say, the
        // number 5 is stored as a plain dictionary with that key.
        const Value& className = v[kClassNameKey];
        if (className.isString()) return record(v.asDictionary(), className.asString(), depth);
        // Keys and values are numbered in turn. In a fresh list {"a": {"b": 1}} gives the outer
        // dictionary 1, "a" 2, the inner dictionary 3, "b" 4, the number 5, and the class object
        // shared by both dictionaries 6.
        const std::uint64_t uid = add(plist_new_dict());
        Node keys(plist_new_array());
        Node values(plist_new_array());
        for (const auto& [key, item] : v.asDictionary()) {
          if (badText(key)) return std::nullopt;
          const std::uint64_t keyUid = add(plist_new_string(key.c_str()));
          auto child = object(item, depth + 1);
          if (!child) return std::nullopt;
          plist_array_append_item(keys.get(), plist_new_uid(keyUid));
          plist_array_append_item(values.get(), plist_new_uid(*child));
        }
        plist_t dict = plist_array_get_item(objects_.get(), static_cast<uint32_t>(uid));
        plist_dict_set_item(dict, "NS.keys", keys.release());
        plist_dict_set_item(dict, "NS.objects", values.release());
        plist_dict_set_item(dict, "$class", plist_new_uid(classUid("NSDictionary")));
        return uid;
      }
    }
    return std::nullopt;
  }

  std::optional<std::uint64_t> record(const Dictionary& fields, const std::string& className, int depth) {
    if (className.empty() || badText(className)) return std::nullopt;
    // An empty dictionary reserves the index, so the record is numbered before its fields. The
    // finished body takes its place at the end.
    const std::uint64_t uid = add(plist_new_dict());
    Node body(plist_new_dict());
    for (const auto& [key, item] : fields) {
      // The class name is expressed by the "$class" reference, not as a field.
      if (key == kClassNameKey) continue;
      if (badText(key) || !field(body.get(), escapeKey(key), item, depth + 1)) return std::nullopt;
    }
    // Cannot clash with a field: one called "$class" has already been stored as "$$class".
    plist_dict_set_item(body.get(), "$class", plist_new_uid(classUid(className)));
    plist_array_set_item(objects_.get(), body.release(), static_cast<uint32_t>(uid));
    return uid;
  }

  // The future "$objects" array, owned here until takeObjects().
  Node objects_;
  // Ancestors by class name, as the caller gave them.
  std::map<std::string, std::vector<std::string>> known_;
  // Index of each class object written so far.
  std::map<std::string, std::uint64_t> classUids_;
};

// A UID node, or its XML spelling {"CF$UID": n}.
std::optional<std::uint64_t> uidOf(plist_t node) {
  if (!node) return std::nullopt;
  uint64_t uid = 0;
  if (plist_get_node_type(node) == PLIST_UID) {
    plist_get_uid_val(node, &uid);
    return uid;
  }
  // The size must be exactly 1, so that a dictionary with further keys beside "CF$UID" is not
  // mistaken for a reference.
  if (plist_get_node_type(node) == PLIST_DICT && plist_dict_get_size(node) == 1) {
    plist_t n = plist_dict_get_item(node, "CF$UID");
    if (n && plist_get_node_type(n) == PLIST_UINT) {
      plist_get_uint_val(n, &uid);
      return uid;
    }
  }
  return std::nullopt;
}

// Accepts a null node and answers it, like any node that is not text, with an empty optional, so
// lookups can be passed in directly.
std::optional<std::string> stringOf(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t len = 0;
  const char* s = plist_get_string_ptr(node, &len);
  if (!s) return std::nullopt;
  return std::string(s, len);
}

// Callers make sure that the node is not null.
std::optional<Value> scalarOf(plist_t node) {
  if (plist_get_node_type(node) == PLIST_STRING) {
    auto s = stringOf(node);
    if (!s) return std::nullopt;
    return Value(std::move(*s));
  }
  return plist_detail::leafValue(node);
}

// Rebuilds values from the object list. member() resolves a field, ref() guards each step to
// another object, and object() builds the value and calls member() again for its parts through
// refArray() and record(). The plist nodes and the set of allowed names are borrowed, so both must
// outlive the decoder.
class Decoder {
 public:
  Decoder(plist_t objects, const std::set<std::string>& allowed, std::uint64_t budget)
      : objects_(objects), count_(plist_array_get_size(objects)), allowed_(allowed), onPath_(count_), budget_(budget) {}

  // A field value: a reference, or a scalar stored in place.
  std::optional<Value> member(plist_t node, int depth) {
    if (!node) return std::nullopt;
    if (auto uid = uidOf(node)) return ref(*uid, depth);
    auto v = scalarOf(node);
    // A scalar stored in place is charged here; one reached by reference is charged in ref().
    if (!v || !spend(cost(*v))) return std::nullopt;
    return v;
  }

  // Tells a refusal for size from the other failures. It stays true once the limit is passed,
  // because spent_ is never lowered.
  bool overBudget() const { return spent_ > budget_; }
  std::uint64_t budget() const { return budget_; }

 private:
  // What a value built from one node costs besides its children.
  static std::uint64_t cost(const Value& v) {
    if (v.isString()) return kNodeBytes + v.asString().size();
    if (v.isData()) return kNodeBytes + v.asData().size();
    return kNodeBytes;
  }

  // Adds first and compares afterwards, so the charge that breaks the limit remains recorded for
  // overBudget().
  bool spend(std::uint64_t bytes) {
    spent_ += bytes;
    return spent_ <= budget_;
  }

  // A shared object is decoded again for every place that refers to it, so each copy is built,
  // and charged to the budget, exactly once, and no decoded object is kept aside.
  std::optional<Value> ref(std::uint64_t uid, int depth) {
    // Null references cost something as well, since each of them still becomes a Value in the
    // result.
    if (uid == 0) return spend(kNodeBytes) ? std::optional<Value>(Value()) : std::nullopt;
    // Must come before onPath_ is indexed. With 5 objects, UIDs 1 to 4 pass and 5 is refused.
    if (uid >= count_ || depth > kMaxDepth) return std::nullopt;
    if (onPath_[uid]) return std::nullopt;  // a cycle
    onPath_[uid] = 1;
    auto v = object(plist_array_get_item(objects_, static_cast<uint32_t>(uid)), depth);
    // Cleared again after success and failure alike. The mark means "being decoded now", so an
    // object used twice side by side is fine, and only one that contains itself is refused.
    onPath_[uid] = 0;
    // The children of a container were charged while they were built, so only its own node is
    // added here. Text and data are charged with their length: 60000 characters cost kNodeBytes +
    // 60000.
    if (!v || !spend(v->isArray() || v->isDictionary() ? kNodeBytes : cost(*v))) return std::nullopt;
    return v;
  }

  // Only "$classname" is read; the "$classes" chain plays no part in choosing how to decode. The
  // class reference gets its own bounds check because it does not go through ref().
  std::optional<std::string> classNameOf(plist_t obj) {
    auto uid = uidOf(plist_dict_get_item(obj, "$class"));
    if (!uid || *uid == 0 || *uid >= count_) return std::nullopt;
    plist_t cls = plist_array_get_item(objects_, static_cast<uint32_t>(*uid));
    if (!cls || plist_get_node_type(cls) != PLIST_DICT) return std::nullopt;
    return stringOf(plist_dict_get_item(cls, "$classname"));
  }

  // One element that fails makes the whole array fail; nothing is skipped, which also keeps keys
  // and values of a dictionary paired by position.
  std::optional<Array> refArray(plist_t node, int depth) {
    if (!node || plist_get_node_type(node) != PLIST_ARRAY) return std::nullopt;
    Array out;
    const uint32_t n = plist_array_get_size(node);
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      auto v = member(plist_array_get_item(node, i), depth + 1);
      if (!v) return std::nullopt;
      out.push_back(std::move(*v));
    }
    return out;
  }

  std::optional<Value> object(plist_t obj, int depth) {
    if (!obj) return std::nullopt;
    // Anything but a dictionary is a bare value without a class, such as a text or a number.
    if (plist_get_node_type(obj) != PLIST_DICT) return scalarOf(obj);
    auto name = classNameOf(obj);
    if (!name) return std::nullopt;
    if (*name == "NSArray" || *name == "NSMutableArray") {
      auto items = refArray(plist_dict_get_item(obj, "NS.objects"), depth);
      if (!items) return std::nullopt;
      return Value(std::move(*items));
    }
    if (*name == "NSDictionary" || *name == "NSMutableDictionary") {
      auto keys = refArray(plist_dict_get_item(obj, "NS.keys"), depth);
      auto values = refArray(plist_dict_get_item(obj, "NS.objects"), depth);
      if (!keys || !values || keys->size() != values->size()) return std::nullopt;
      Dictionary d;
      for (std::size_t i = 0; i < keys->size(); ++i) {
        if (!(*keys)[i].isString()) return std::nullopt;
        // If a key occurs twice, the later value replaces the earlier one.
        d[(*keys)[i].asString()] = std::move((*values)[i]);
      }
      // A dictionary with a "$classname" text is what a record decodes to, and the encoder would
      // write it back as one: a plain dictionary that looks like that cannot be told apart.
      if (auto it = d.find(kClassNameKey); it != d.end() && it->second.isString()) {
        traceRefusal("Keyed archive refused: a dictionary holds the key \"$classname\"");
        return std::nullopt;
      }
      return Value(std::move(d));
    }
    if (*name == "NSDate") {
      plist_t t = plist_dict_get_item(obj, "NS.time");
      // The time may be stored as a whole number as well as a real; other types are refused.
      auto seconds = t ? scalarOf(t) : std::nullopt;
      if (!seconds || !(seconds->isReal() || seconds->isInteger())) return std::nullopt;
      return Value(Date::fromReferenceDate(seconds->asReal()));
    }
    if (*name == "NSString" || *name == "NSMutableString") {
      // The text form is tried first, and the raw bytes only if it is absent or not a string.
      if (auto s = stringOf(plist_dict_get_item(obj, "NS.string"))) return Value(std::move(*s));
      plist_t bytes = plist_dict_get_item(obj, "NS.bytes");
      if (bytes && plist_get_node_type(bytes) == PLIST_DATA) {
        uint64_t len = 0;
        const char* p = plist_get_data_ptr(bytes, &len);
        // The length is given explicitly, so NUL bytes within the data are kept, and a null
        // pointer yields an empty text.
        std::string text(p ? p : "", p ? len : 0);
        if (!plist_detail::isUtf8(text)) {
          traceRefusal("Keyed archive refused: it holds text that is not valid UTF-8");
          return std::nullopt;
        }
        return Value(std::move(text));
      }
      return std::nullopt;
    }
    if (*name == "NSData" || *name == "NSMutableData") {
      plist_t data = plist_dict_get_item(obj, "NS.data");
      if (!data || plist_get_node_type(data) != PLIST_DATA) return std::nullopt;
      return scalarOf(data);
    }
    if (*name == "NSNull") return Value();
    // Asked only after the standard classes have been handled, which is why those need no
    // permission. A refused class ends the decode before any of its fields is read.
    if (!allowed_.count(*name)) return std::nullopt;
    return record(obj, *name, depth);
  }

  std::optional<Value> record(plist_t obj, const std::string& name, int depth) {
    Dictionary fields;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(obj, &it);
    bool ok = true;
    for (;;) {
      char* rawKey = nullptr;
      plist_t item = nullptr;
      // The key is allocated by the library and must be freed here, while the item still belongs
      // to the plist. At the end of the dictionary both stay null, and free() accepts that.
      plist_dict_next_item(obj, it, &rawKey, &item);
      if (!item || !rawKey) {
        std::free(rawKey);
        break;
      }
      std::string key(rawKey);
      std::free(rawKey);
      // Undoes escapeKey(): "$$odd" becomes "$odd" again. This has to be tested before the single
      // "$", which marks the archive's own keys.
      if (key.rfind("$$", 0) == 0) {
        key.erase(0, 1);
        if (key == kClassNameKey) {  // the record's own class name has this place
          ok = false;
          break;
        }
      } else if (!key.empty() && key[0] == '$') {
        continue;  // "$class" and other archive keys
      }
      auto v = member(item, depth + 1);
      if (!v) {
        ok = false;
        break;
      }
      fields[key] = std::move(*v);
    }
    std::free(it);
    if (!ok) return std::nullopt;
    // Puts the class name where Encoder::object() looks for it, so the decoded record can be
    // encoded again.
    fields[kClassNameKey] = Value(name);
    return Value(std::move(fields));
  }

  plist_t objects_;
  // Declared before onPath_, which is sized from it; members are initialised in the order of their
  // declaration.
  std::uint64_t count_;
  const std::set<std::string>& allowed_;
  std::vector<std::uint8_t> onPath_;  // 1 while the object is being decoded
  std::uint64_t budget_;
  // Bytes charged so far, for all root entries together.
  std::uint64_t spent_ = 0;
};

}  // namespace

std::optional<std::string> encode(const Dictionary& top, const std::vector<ClassInfo>& classes,
                                  plist::Format format) {
  Encoder encoder(classes);
  // Must run before takeObjects() below, because this walk is what fills the object list.
  Node topDict = encoder.top(top);
  if (!topDict) return std::nullopt;
  Node root(plist_new_dict());
  plist_dict_set_item(root.get(), "$archiver", plist_new_string(kArchiver));
  plist_dict_set_item(root.get(), "$objects", encoder.takeObjects().release());
  plist_dict_set_item(root.get(), "$top", topDict.release());
  plist_dict_set_item(root.get(), "$version", plist_new_uint(kVersion));
  return plist_detail::serializeNode(root.get(), format);
}

namespace {

// Can throw std::bad_alloc, which decode() turns into a refusal. The nodes used below are borrowed
// from root, so root has to live until the end.
std::optional<Dictionary> decodeTop(std::string_view bytes, const std::set<std::string>& allowedClasses) {
  Node root = plist_detail::parseNode(bytes);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  plist_t archiver = plist_dict_get_item(root.get(), "$archiver");
  // An archive without "$archiver" is accepted, but one that names another archiver, or holds
  // something other than text there, is refused.
  if (archiver && stringOf(archiver) != std::optional<std::string>(kArchiver)) return std::nullopt;
  plist_t objects = plist_dict_get_item(root.get(), "$objects");
  plist_t top = plist_dict_get_item(root.get(), "$top");
  if (!objects || plist_get_node_type(objects) != PLIST_ARRAY || !top || plist_get_node_type(top) != PLIST_DICT)
    return std::nullopt;

  // The budget grows with the input size, so a small file cannot unfold into an enormous value
  // through shared references.
  Decoder decoder(objects, allowedClasses, plist_detail::buildBudget(bytes.size()));
  Dictionary out;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(top, &it);
  bool ok = true;
  for (;;) {
    char* key = nullptr;
    plist_t item = nullptr;
    plist_dict_next_item(top, it, &key, &item);
    if (!item || !key) {
      std::free(key);
      break;
    }
    // Root entries start at depth 1, the same as in Encoder::top(), so both directions count
    // nesting alike.
    auto v = decoder.member(item, 1);
    if (!v) {
      std::free(key);
      ok = false;
      break;
    }
    // Copies the key into the map, so it can be freed right after.
    out[key] = std::move(*v);
    std::free(key);
  }
  std::free(it);
  // Reported here once for the whole decode, since the failed optional itself does not tell why it
  // is empty.
  if (decoder.overBudget()) {
    traceRefusal("Keyed archive refused: its shared objects would build more than " +
                 std::to_string(decoder.budget()) + " bytes");
  }
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Dictionary> decode(std::string_view bytes, const std::set<std::string>& allowedClasses) {
  try {
    return decodeTop(bytes, allowedClasses);
  } catch (const std::bad_alloc&) {
    // By now unwinding has released the partly built values, which leaves room for writing the
    // trace line.
    traceRefusal("Keyed archive refused: out of memory while reading it");
    return std::nullopt;
  }
}

std::optional<std::string> encodeRoot(const std::string& key, const Value& v, const std::vector<ClassInfo>& classes,
                                      plist::Format format) {
  return encode(Dictionary{{key, v}}, classes, format);
}

bool writeFile(const std::string& path, const Dictionary& top, const std::vector<ClassInfo>& classes,
               unsigned mode) {
  auto bytes = encode(top, classes, plist::Format::Binary);
  // If encoding fails, the write is not attempted and an existing file keeps its contents.
  return bytes && fileio::atomicWrite(path, *bytes, mode);
}

std::optional<Dictionary> readFile(const std::string& path, const std::set<std::string>& allowedClasses) {
  // The size limit applies before any parsing. A file that cannot be read gives the same empty
  // result as one that cannot be decoded.
  auto bytes = fileio::readFile(path, safefile::kPropertyListMaxBytes);
  if (!bytes) return std::nullopt;
  return decode(*bytes, allowedClasses);
}

}  // namespace platform::archive
