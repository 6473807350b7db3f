#include "api/python/capnp/src/compiler/py_stub_generator.h"

#include "api/python/capnp/src/compiler/py_names.h"
#include "api/python/capnp/src/python_capnp_errc.h"
#include "core/exception.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

namespace vornak::python::detail {
namespace {

using Node = capnp::schema::Node;

std::string_view view(capnp::Text::Reader text) { return {text.cStr(), text.size()}; }

// Every name that the module template binds before the stubs (the imports and definitions of its
// header, `from __future__ import annotations` included).
constexpr std::array<std::string_view, 12> moduleHeaderNames{"annotations",
                                                           "builtins",
                                                           "t",
                                                           "warnings",
                                                           "vornak",
                                                           "CapnpServer",
                                                           "Version",
                                                           "_GENERATED_WITH",
                                                           "_check_version_compatibility",
                                                           "_CAPNP_BINARY_SCHEMA",
                                                           "_SCHEMA_LOADER",
                                                           "get_schema_loader"};

// The members that a generated class has before its constants, from its base class or of its own;
// `owner` names them in messages, with "{}" for the member. A constant that took one of these names
// would replace the member (an instance's `keys()` would be the constant), or be replaced by it.
struct ClassMembers {
  std::string_view owner;
  std::span<const std::string_view> names;
};

constexpr std::array<std::string_view, 8> dynamicStructMemberNames{
    "capnp_id", "get_union_element", "get_union_element_name", "init_list", "init_struct", "keys", "to_json",
    "to_packed_capnp"};
constexpr ClassMembers structMembers{"vornak.comms.DynamicStruct.{}", dynamicStructMemberNames};

// An interface's constants stand in both of its classes; the client class has all that the server
// class has from CapnpServer ("capnp_id", "get_schema").
constexpr std::array<std::string_view, 3> clientMemberNames{"capnp_id", "close", "get_schema"};
constexpr ClassMembers interfaceMembers{"the {} that every client class has", clientMemberNames};

// The names that the generated module binds, each with what binds it. Python keeps only the later of
// two bindings of a name, so the generation is refused rather than writing the second.
class ModuleNames {
 public:
  ModuleNames(NodeList nodes, const SourcePlaces& places) : nodes_(nodes), places_(places) {
    for (const auto name : moduleHeaderNames) {
      owners_.emplace(name, std::nullopt);
    }
  }

  // The top-level name `name` for `node`.
  void claim(const std::string& name, Node::Reader node) {
    const auto [owner, added] = owners_.try_emplace(name, node);
    if (!added) {
      const auto first = owner->second ? places_.describe(*owner->second, nodes_)
                                       : fmt::format("the {} that every schema module imports or defines", name);
      refuse(name, first, node);
    }
  }

  // The member `name` of the class `className` for the constant `node`.
  void claimMember(std::string_view className, std::string_view name, Node::Reader node,
                   const ClassMembers& members) const {
    if (std::find(members.names.begin(), members.names.end(), name) != members.names.end()) {
      refuse(fmt::format("{}.{}", className, name), fmt::format(fmt::runtime(members.owner), name), node);
    }
  }

 private:
  [[noreturn]] void refuse(std::string_view pythonName, std::string_view first, Node::Reader second) const {
    throwError(PythonCapnpErrc::BadRequest,
               "The Python name {} is taken twice in the generated module: by {} and by {}; rename one of "
               "them in the schema.",
               pythonName, first, places_.describe(second, nodes_));
    __builtin_unreachable();  // throwError never returns; clang cannot see it through the constructor
  }

  NodeList nodes_;
  const SourcePlaces& places_;
  // Absent for the names of the module template.
  std::map<std::string, std::optional<Node::Reader>, std::less<>> owners_;
};

// The builtins that a class body calls while Python runs it, at class creation (annotations are
// never evaluated: the module imports `annotations` from `__future__`). A member of the same name
// bound before in that body would be called instead, so the generated code calls them only where
// no member takes their name.
constexpr std::string_view decoratorBuiltin = "staticmethod";
constexpr std::string_view nonFiniteBuiltin = "float";  // how `pythonFloatLiteral` spells inf and nan

// The names that the class bodies of `scope`, a struct or an interface, bind: its constants that
// stand there and an interface's methods (which only its client class defines; the server class
// takes them into account all the same). Cap'n Proto gives constants and methods of one scope
// distinct names.
std::set<std::string, std::less<>> classBodyNames(Node::Reader scope, NodeList nodes) {
  std::set<std::string, std::less<>> bound;
  for (const auto node : nodes) {
    if (node.isConst() && node.getScopeId() == scope.getId()) {
      if (const auto constant = buildNestedConst(node, nodes)) {
        bound.insert(constant->name);
      }
    }
  }
  if (scope.isInterface()) {
    for (const auto method : scope.getInterface().getMethods()) {
      bound.emplace(view(method.getName()));
    }
  }
  return bound;
}

// Whether a constant of a class body, whose body binds `bodyNames`, gets its value in the block
// after all classes: an enum value needs its class, which may come later, and an infinite or NaN
// number needs the builtin `float`, which a member of that name replaces.
bool valueAfterClasses(const NestedConstInfo& constant, const std::set<std::string, std::less<>>& bodyNames) {
  const bool callsFloat = constant.value.starts_with(fmt::format("{}(", nonFiniteBuiltin));
  return constant.isEnumValue || (callsFloat && bodyNames.contains(nonFiniteBuiltin));
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  return fmt::format("{}", fmt::join(parts, separator));
}

// A class text: its parts separated by one empty line, with a line break before and after.
std::string classBlock(const std::vector<std::string>& parts) { return "\n" + join(parts, "\n\n") + "\n"; }

// One indented line of a class body. Python syntax cannot name a keyword, so such a member is
// shown as a comment (and made reachable elsewhere when it carries a value).
std::string memberLine(std::string_view name, std::string_view text) {
  return (isPythonKeyword(name) ? "    # " : "    ") + std::string(text);
}

// Sets an attribute of a class after all classes exist.
std::string assignment(std::string_view target, std::string_view name, std::string_view value) {
  if (isPythonKeyword(name)) {
    return fmt::format("setattr({}, \"{}\", {})", target, name, value);
  }
  return fmt::format("{}.{} = {}", target, name, value);
}

std::string withComment(std::string text, const std::optional<std::string>& comment) {
  if (comment) {
    text += fmt::format("  # {}", *comment);
  }
  return text;
}

std::string capnpIdLine(std::uint64_t id) { return fmt::format("    capnp_id: t.ClassVar[builtins.int] = 0x{:X}", id); }

std::string getSchemaMethod(std::string_view className) {
  return fmt::format(
      "    @staticmethod\n"
      "    def get_schema() -> vornak.comms.InterfaceSchema:\n"
      "        return get_schema_loader().get_interface_schema({}.capnp_id)",
      className);
}

// The class-body lines of the constants declared in `scope`, whose class (named `className` in
// messages) has `members` and whose body binds `bodyNames` (`classBodyNames`); a constant that gets
// its value after all classes is only declared here.
std::string generateNestedConstBody(Node::Reader scope, std::string_view className, const ClassMembers& members,
                                    const std::set<std::string, std::less<>>& bodyNames, NodeList nodes,
                                    const ModuleNames& names) {
  std::vector<std::string> lines;
  for (const auto node : nodes) {
    if (!node.isConst() || node.getScopeId() != scope.getId()) {
      continue;
    }
    const auto constant = buildNestedConst(node, nodes);
    if (!constant) {
      continue;
    }
    names.claimMember(className, constant->name, node, members);
    auto text = valueAfterClasses(*constant, bodyNames)
                    ? fmt::format("{}: {}", constant->name, constant->pythonType)
                    : fmt::format("{}: {} = {}", constant->name, constant->pythonType, constant->value);
    lines.push_back(memberLine(constant->name, withComment(std::move(text), constant->comment)));
  }
  return join(lines, "\n");
}

// The init_ methods of a struct: one per field of struct, group or list type, in field order.
std::vector<std::string> generateFieldsInitializer(const Node::Reader& node, NodeList nodes) {
  // These init_ methods take the names of DynamicStruct's own init_struct and init_list.
  const auto overrideIgnore = [](std::string_view fieldName) -> std::string_view {
    static constexpr std::array<std::string_view, 2> shadowedMethods{"list", "struct"};
    const bool shadowed =
        std::find(shadowedMethods.begin(), shadowedMethods.end(), fieldName) != shadowedMethods.end();
    return shadowed ? "  # type: ignore[override]" : "";
  };
  constexpr auto structInit =
      "    def init_{0}(self, **kwarg: t.Any) -> {1}:{2}\n"
      "        return super().init_struct(\"{0}\", **kwarg)  # type: ignore[return-value]";
  constexpr auto listInit =
      "    def init_{0}(self, size: builtins.int) -> {1}:{2}\n"
      "        return super().init_list(\"{0}\", size)  # type: ignore[return-value]";

  std::vector<std::string> methods;
  for (const auto field : node.getStruct().getFields()) {
    const auto name = view(field.getName());
    if (field.isGroup()) {
      const auto returnType = classNameOf(findNode(nodes, field.getGroup().getTypeId()));
      methods.push_back(fmt::format(fmt::runtime(structInit), name, returnType, overrideIgnore(name)));
      continue;
    }
    const auto type = field.getSlot().getType();
    if (type.isStruct()) {
      methods.push_back(
          fmt::format(fmt::runtime(structInit), name, mapPythonType(type, nodes).pythonType, overrideIgnore(name)));
    } else if (type.isList()) {
      methods.push_back(
          fmt::format(fmt::runtime(listInit), name, mapPythonType(type, nodes).pythonType, overrideIgnore(name)));
    }
  }
  return methods;
}

std::string generateStructClass(Node::Reader node, NodeList nodes, ModuleNames& names) {
  const auto structNode = node.getStruct();
  const auto className = classNameOf(node);
  names.claim(className, node);
  auto header = fmt::format("class {}(vornak.comms.DynamicStruct):\n", className);
  if (structNode.getIsGroup()) {
    header += "    # Group struct. This struct is not instantiable directly.\n";
  }
  header += capnpIdLine(node.getId());
  if (auto constants =
          generateNestedConstBody(node, className, structMembers, classBodyNames(node, nodes), nodes, names);
      !constants.empty()) {
    header += "\n" + constants;
  }
  std::vector<std::string> fieldLines;
  for (const auto field : structNode.getFields()) {
    const auto info = parseSingleField(field, nodes);
    fieldLines.push_back(
        memberLine(info.name, withComment(fmt::format("{}: {}", info.name, info.pythonType), info.comment)));
  }
  if (!fieldLines.empty()) {
    header += "\n" + join(fieldLines, "\n");
  }

  std::vector<std::string> parts{std::move(header)};
  if (!structNode.getIsGroup()) {
    parts.emplace_back(
        "    def __init__(self, **kwargs: t.Any) -> None:\n"
        "        super().__init__(get_schema_loader(), self.capnp_id, **kwargs)");
  }
  for (auto& method : generateFieldsInitializer(node, nodes)) {
    parts.push_back(std::move(method));
  }
  return classBlock(parts);
}

std::string generateEnumClass(Node::Reader node, std::vector<std::string>& assignments, ModuleNames& names) {
  const auto className = classNameOf(node);
  names.claim(className, node);
  std::vector<std::string> members;
  std::uint16_t ordinal = 0;
  for (const auto enumerant : node.getEnum().getEnumerants()) {
    const auto name = view(enumerant.getName());
    members.push_back(memberLine(name, fmt::format("{} = {}", name, ordinal)));
    if (isPythonKeyword(name)) {
      assignments.push_back(assignment(className, name, fmt::format("{}", ordinal)));
    }
    ++ordinal;
  }
  return fmt::format("\nclass {}(vornak.comms.DynamicEnum):\n{}\n{}\n", className, capnpIdLine(node.getId()),
                     join(members, "\n"));
}

// A class of the interface `node`: its constants, `methods`, and `get_schema`, which comes first
// where a member takes the name of its decorator.
std::string interfaceClass(std::string_view className, std::string_view base, Node::Reader node, NodeList nodes,
                           const ModuleNames& names, std::vector<std::string> methods) {
  auto header = fmt::format("class {}({}):\n{}", className, base, capnpIdLine(node.getId()));
  const auto bodyNames = classBodyNames(node, nodes);
  auto constants = generateNestedConstBody(node, className, interfaceMembers, bodyNames, nodes, names);
  std::vector<std::string> parts;
  if (bodyNames.contains(decoratorBuiltin)) {
    parts = {std::move(header), getSchemaMethod(className)};
    if (!constants.empty()) {
      parts.push_back(std::move(constants));
    }
  } else {
    if (!constants.empty()) {
      header += "\n" + constants;
    }
    parts = {std::move(header)};
    methods.push_back(getSchemaMethod(className));
  }
  std::move(methods.begin(), methods.end(), std::back_inserter(parts));
  return classBlock(parts);
}

std::string generateMethodStub(std::string_view className, capnp::schema::Method::Reader method, NodeList nodes) {
  const auto methodName = view(method.getName());
  static constexpr std::array<std::string_view, 2> defaultMethods{"close", "get_schema"};
  if (std::find(defaultMethods.begin(), defaultMethods.end(), methodName) != defaultMethods.end()) {
    throwError(QN_ERROR_GENERAL,
               "Cannot generate python class for interface {}. The interface has a method name '{}', which "
               "clashes with a method from the DynamicClient class.",
               className, methodName);
  }

  // A parameter struct missing from the list stands in as an empty node, which has no struct part
  // to read (reading it anyway fails in builds that check union access).
  capnp::List<capnp::schema::Field>::Reader parameters;
  if (const auto paramStruct = findNode(nodes, method.getParamStructType()); paramStruct.isStruct()) {
    parameters = paramStruct.getStruct().getFields();
  }
  std::vector<std::string> arguments{"self"};
  bool unnamedParameters = false;
  for (const auto field : parameters) {
    const auto parameter = parseSingleField(field, nodes);
    if (isPythonKeyword(parameter.name) || parameter.name == "self") {
      unnamedParameters = true;  // still passed by keyword, through **keyword_args
      continue;
    }
    arguments.push_back(fmt::format("{}: t.Optional[{}] = None", parameter.name, parameter.pythonType));
  }
  if (unnamedParameters) {
    // Schema names never contain "_", so this name cannot clash with a parameter.
    arguments.emplace_back("**keyword_args: t.Any");
  }
  return memberLine(methodName, fmt::format("def {}({}) -> t.Awaitable[vornak.comms.DynamicStruct]: ...", methodName,
                                            join(arguments, ", ")));
}

std::string generateClientClass(const std::string& className, Node::Reader node, NodeList nodes,
                                const ModuleNames& names) {
  std::vector<std::string> methods;
  for (const auto method : node.getInterface().getMethods()) {
    methods.push_back(generateMethodStub(className, method, nodes));
  }
  methods.emplace_back("    def close(self) -> None: ...");
  return interfaceClass(className + "Client", "t.Protocol", node, nodes, names, std::move(methods));
}

std::string generateServerClass(const std::string& className, Node::Reader node, NodeList nodes,
                                const ModuleNames& names) {
  return interfaceClass(className + "Server", "CapnpServer", node, nodes, names, {});
}

// The lines that a constant adds to the last block: a module-level constant, or the assignment of a
// scope's constant that cannot be given its value in the class body.
void addConstantLines(Node::Reader node, NodeList nodes, std::vector<std::string>& lines, ModuleNames& names) {
  const auto scope = findNode(nodes, node.getScopeId());
  if (scope.isStruct() || scope.isInterface()) {
    const auto constant = buildNestedConst(node, nodes);
    if (!constant ||
        !(valueAfterClasses(*constant, classBodyNames(scope, nodes)) || isPythonKeyword(constant->name))) {
      return;  // it has its value in the class body, or no value at all
    }
    const auto scopeName = classNameOf(scope);
    if (scope.isStruct()) {
      lines.push_back(assignment(scopeName, constant->name, constant->value));
    } else {
      lines.push_back(assignment(scopeName + "Client", constant->name, constant->value));
      lines.push_back(assignment(scopeName + "Server", constant->name, constant->value));
    }
    return;
  }

  const auto constant = node.getConst();
  const auto value = formatConstValue(constant.getValue(), constant.getType(), nodes);
  if (!value) {
    return;
  }
  const auto type = mapPythonType(constant.getType(), nodes);
  const auto name = convertConstName(std::string(view(node.getDisplayName())));
  names.claim(name, node);
  lines.push_back(withComment(fmt::format("{}: {} = {}", name, type.pythonType, *value), type.comment));
}

}  // namespace

std::string generateStubString(NodeList nodes, const SourcePlaces& places) {
  ModuleNames names(nodes, places);
  std::vector<std::string> blocks;
  std::vector<std::string> constantLines;
  for (const auto node : nodes) {
    switch (node.which()) {
      case Node::STRUCT: blocks.push_back(generateStructClass(node, nodes, names)); break;
      case Node::ENUM: blocks.push_back(generateEnumClass(node, constantLines, names)); break;
      case Node::INTERFACE: {
        const auto className = classNameOf(node);
        names.claim(className + "Client", node);
        names.claim(className + "Server", node);
        blocks.push_back(generateClientClass(className, node, nodes, names));
        blocks.push_back(generateServerClass(className, node, nodes, names));
        break;
      }
      case Node::CONST: addConstantLines(node, nodes, constantLines, names); break;
      default: break;  // files and annotations
    }
  }
  if (!constantLines.empty()) {
    blocks.push_back("\n" + join(constantLines, "\n") + "\n");
  }
  return join(blocks, "\n");
}

}  // namespace vornak::python::detail
