#pragma once
// A bounded breadth-first walk of an accessibility subtree: one growing list and an index, no
// recursion. The limit counts the nodes discovered (the root included) and is checked before each
// visit, so a subtree of exactly `maximumNodes` nodes passes and one more fails.

#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

#include "KelvoCore/Support/UserTextError.h"

namespace kelvo::ChatGPTAXTreeWalker {

class TooManyNodes : public UserTextError {
 public:
  TooManyNodes() : UserTextError("The operation couldn’t be completed. (ChatGPTAXTreeWalker.Failure error 0.)") {}
};

// Every node of the subtree, root first, in breadth-first order. With `roleBeforeChildren` each
// node's role is read when it is visited; otherwise every role is read after the walk, in list
// order. Errors of the two reads end the walk and pass through.
template <class NodeT>
std::vector<NodeT> walk(const NodeT& root, std::size_t maximumNodes, bool roleBeforeChildren,
                        const std::function<void(const NodeT&)>& readRole,
                        const std::function<std::vector<NodeT>(const NodeT&)>& readChildren) {
  std::vector<NodeT> list{root};
  for (std::size_t index = 0; index < list.size(); ++index) {
    if (list.size() > maximumNodes) throw TooManyNodes();
    const NodeT node = list[index];
    if (roleBeforeChildren) readRole(node);
    for (auto& child : readChildren(node)) list.push_back(std::move(child));
  }
  if (!roleBeforeChildren) {
    for (const auto& node : list) readRole(node);
  }
  return list;
}

}  // namespace kelvo::ChatGPTAXTreeWalker
