#pragma once
// Predicates over a state dictionary: a small, bounded language of comparisons over key
// paths joined with AND, OR and NOT, parsed once and evaluated as a yes or no.
//
// The language:
//   comparisons   ==  =   !=  <>   <   <=  =<   >   >=  =>   IN
//                 BEGINSWITH  ENDSWITH  CONTAINS   (strings only, byte-wise)
//   connectives   AND &&   OR ||   NOT !   parentheses; NOT binds tightest, then AND, then OR
//   constants     TRUEPREDICATE  FALSEPREDICATE
//   key paths     name, a.b.c through nested dictionaries; SELF is the object itself
//   literals      'text' or "text" (escapes \" \' \\ \n \t), 12, -3, 0.5, 1e3,
//                 TRUE YES FALSE NO, NIL NULL, and after IN a list { 'a', 'b', 3 }
// Keywords are case-insensitive and cannot be used as key names. Nothing else is accepted:
// no variables, no format arguments, no function calls, no aggregates, no comparison
// options such as [c], no pattern or regular-expression matching.
//
// Evaluation:
//   - A key path that does not resolve (missing key, or a step through something that is
//     not a dictionary) is nil. nil == nil holds; nil == anything else does not; != is
//     always the negation of ==; any ordering with nil is false.
//   - Integers, reals and Booleans are numbers (a Boolean is 1 or 0) and compare exactly by
//     value; NaN equals nothing and orders with nothing.
//   - Strings compare byte-wise, dates with dates, data by equal bytes (data is not ordered),
//     arrays and dictionaries element by element with these same rules (not ordered).
//   - Values of different kinds are never equal and never ordered.
//   - `x IN {…}` holds when some element equals x; `x IN path` when the path holds an array
//     with an element equal to x, and is false for anything that is not an array.
//
// Safety: the input is untrusted. It is limited to kMaxLength bytes and kMaxDepth levels of
// nesting (each parenthesised group and each NOT is one level); the parser and the walk
// over the parsed tree never recurse deeper than that, whatever the input (comparing
// nested arrays or dictionaries of the state goes as deep as they are). Every failure is an Error in the
// domain kErrorDomain whose description names the reason and the position (bytes counted
// from 1), never an exception.
//
// Threading: `parse` shares no state. A Predicate is immutable; copies share one parsed
// tree, and `evaluate` may run on any number of threads at once.

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/core/Error.h"
#include "platform/plist/Value.h"

namespace platform::predicate {

inline constexpr const char* kErrorDomain = "platform.predicate";
enum ErrorCode : int64_t {
  kSyntax = 1,       // not a well-formed predicate
  kUnsupported = 2,  // valid elsewhere but refused here: variables, functions, LIKE, [c], ...
  kTooDeep = 3,      // nested deeper than kMaxDepth
  kTooLong = 4,      // longer than kMaxLength bytes
};
inline constexpr int kMaxDepth = 64;
inline constexpr size_t kMaxLength = 64 * 1024;

namespace internal {
struct Node;
}

class Predicate {
 public:
  // True when the predicate holds for `object` (key paths start in it).
  bool evaluate(const plist::Dictionary& object) const;

 private:
  friend Expected<Predicate> parse(std::string_view format);
  explicit Predicate(std::shared_ptr<const internal::Node> root) : root_(std::move(root)) {}

  std::shared_ptr<const internal::Node> root_;
};

Expected<Predicate> parse(std::string_view format);

}  // namespace platform::predicate
