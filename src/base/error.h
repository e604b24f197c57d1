// Errors are values: an immutable chain of messages with an optional cause,
// an optional sentinel identity and an optional typed payload.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace calvane {

class Error {
 public:
  // An empty Error means "no error".
  Error() = default;

  // A new leaf error with the given message.
  static Error New(std::string message);
  // A leaf error that is compared by identity: keep it in a static and test
  // with Is(). Each call creates a distinct identity.
  static Error Sentinel(std::string message);
  // Wraps cause as "context: <cause message>".
  static Error Wrap(std::string_view context, const Error& cause);
  // Wraps cause under a complete message chosen by the caller (for forms such
  // as "%w %q" or "%s:%d: %w" where the cause's text is already inside).
  static Error WrapMessage(std::string message, const Error& cause);
  // A leaf or wrapping error that carries a typed payload found by As<T>().
  template <typename T>
  static Error WithPayload(std::string message, T payload, const Error& cause = Error());
  // Joins several errors; the message is their messages on one line, "; "
  // between them, so that an error line stays one line.
  // Is/As search every member. Empty members are dropped; none left gives an
  // empty Error.
  static Error Join(const std::vector<Error>& errors);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  const std::string& message() const;
  // The wrapped cause (empty for a leaf).
  Error cause() const;

  // True when this error or any error in its chain is target (by identity).
  bool Is(const Error& target) const;

  // The first payload of type T in the chain, or nullptr.
  template <typename T>
  const T* As() const;

  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::vector<std::shared_ptr<const Node>> joined;
    std::any payload;  // empty when there is none
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  const std::any* FindPayload(const std::type_info& type) const;

  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}

// Result<void> success value.
inline Result<void> Ok() { return {}; }

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }
template <typename T>
const T* As(const Error& err) {
  return err.template As<T>();
}

// The error of a Result<void> or an empty Error on success.
template <typename T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

template <typename T>
Error Error::WithPayload(std::string message, T payload, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = cause.node_;
  n->payload = std::make_any<T>(std::move(payload));
  return Error(std::move(n));
}

template <typename T>
const T* Error::As() const {
  const std::any* a = FindPayload(typeid(T));
  return a ? std::any_cast<T>(a) : nullptr;
}

}  // namespace calvane
