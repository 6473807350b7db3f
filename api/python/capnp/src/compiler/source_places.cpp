#include "api/python/capnp/src/compiler/source_places.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

namespace vornak::python::detail {
namespace {

using Node = capnp::schema::Node;

std::string_view view(capnp::Text::Reader text) { return {text.cStr(), text.size()}; }

std::string_view kindOf(Node::Reader node) {
  switch (node.which()) {
    case Node::FILE: return "file";
    case Node::STRUCT: return node.getStruct().getIsGroup() ? "group" : "struct";
    case Node::ENUM: return "enum";
    case Node::INTERFACE: return "interface";
    case Node::CONST: return "const";
    case Node::ANNOTATION: return "annotation";
  }
  return "node";
}

// The compiler records the declaration of every node it reads from the text; groups and parameter
// structs, which it makes from fields and methods, carry none.
bool hasOwnPlace(Node::Reader node) { return node.getEndByte() != 0; }

// The node that holds `node`: its scope, or for a method's parameter or result struct, which has no
// scope, the interface of the method.
std::optional<Node::Reader> holderOf(Node::Reader node, NodeList nodes) {
  if (const auto scopeId = node.getScopeId(); scopeId != 0) {
    const auto scope = findNode(nodes, scopeId);
    return scope.getId() == scopeId ? std::optional(scope) : std::nullopt;
  }
  for (const auto candidate : nodes) {
    if (!candidate.isInterface()) {
      continue;
    }
    for (const auto method : candidate.getInterface().getMethods()) {
      if (method.getParamStructType() == node.getId() || method.getResultStructType() == node.getId()) {
        return candidate;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

void SourcePlaces::addFile(std::uint64_t fileId, std::string name, kj::ArrayPtr<const char> text) {
  files_.insert_or_assign(fileId, File{std::move(name), capnp::compiler::LineBreakTable(text)});
}

std::string SourcePlaces::describe(Node::Reader node, NodeList nodes) const {
  // Up the holders to the file, taking the first declaration on the way that has a place. A
  // malformed request may make the holders a cycle; no real chain is longer than the node list.
  std::optional<Node::Reader> file;
  std::optional<Node::Reader> placed;
  auto current = node;
  for (std::size_t step = 0; step <= nodes.size(); ++step) {
    if (!placed && hasOwnPlace(current)) {
      placed = current;
    }
    if (current.isFile()) {
      file = current;
      break;
    }
    const auto holder = holderOf(current, nodes);
    if (!holder) {
      break;
    }
    current = *holder;
  }

  auto name = view(node.getDisplayName());
  if (!file) {
    return fmt::format("{} {}", kindOf(node), name);
  }
  const auto fileName = view(file->getDisplayName());
  if (name.size() > fileName.size() && name.starts_with(fileName) && name[fileName.size()] == ':') {
    name.remove_prefix(fileName.size() + 1);
  }
  const auto recorded = files_.find(file->getId());
  if (recorded == files_.end()) {
    return fmt::format("{} {} at {}", kindOf(node), name, fileName);
  }
  const auto& [shownName, lines] = recorded->second;
  if (!placed) {
    return fmt::format("{} {} at {}", kindOf(node), name, shownName);
  }
  return fmt::format("{} {} at {}:{}", kindOf(node), name, shownName, lines.toSourcePos(placed->getStartByte()).line + 1);
}

}  // namespace vornak::python::detail
