#include "base/error.h"

namespace calvane {

namespace {
// message() returns a reference, so an empty Error needs a string that outlives the call.
const std::string kEmpty;
}

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::Sentinel(std::string message) { return New(std::move(message)); }

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string msg(context);
  msg += ": ";
  msg += cause.message();
  return WrapMessage(std::move(msg), cause);
}

Error Error::WrapMessage(std::string message, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  // An empty cause leaves this null, which makes the result a leaf.
  n->cause = cause.node_;
  return Error(std::move(n));
}

Error Error::Join(const std::vector<Error>& errors) {
  auto n = std::make_shared<Node>();
  for (const auto& e : errors) {
    if (!e) continue;
    if (!n->joined.empty()) n->message += "; ";
    n->message += e.message();
    n->joined.push_back(e.node_);
  }
  if (n->joined.empty()) return Error();
  return Error(std::move(n));
}

const std::string& Error::message() const { return node_ ? node_->message : kEmpty; }

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  if (!target.node_) return !node_;
  // Depth-first over causes and joined members.
  std::vector<const Node*> stack;
  if (node_) stack.push_back(node_.get());
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n == target.node_.get()) return true;
    for (auto it = n->joined.rbegin(); it != n->joined.rend(); ++it) stack.push_back(it->get());
    if (n->cause) stack.push_back(n->cause.get());
  }
  return false;
}

const std::any* Error::FindPayload(const std::type_info& type) const {
  std::vector<const Node*> stack;
  if (node_) stack.push_back(node_.get());
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->payload.has_value() && n->payload.type() == type) return &n->payload;
    // Pushed in reverse so that the first member is popped first; the cause, pushed last, is
    // searched before them.
    for (auto it = n->joined.rbegin(); it != n->joined.rend(); ++it) stack.push_back(it->get());
    if (n->cause) stack.push_back(n->cause.get());
  }
  return nullptr;
}

}  // namespace calvane
