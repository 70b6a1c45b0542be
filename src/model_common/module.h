// The layer framework. A Module holds named array parameters and named child modules, so
// that every parameter has a dotted path ("layers.3.fc1.weight") equal to its checkpoint
// name below the model's prefix; a list of children is addressed by decimal index. A tree
// can enumerate its parameters with their paths, replace them from a path -> array map,
// freeze, count the bytes it holds and clear them.
//
// Ownership: a module owns its parameter arrays (shared buffers, like every Array) and its
// children. Modules are neither copied nor moved (the tree keeps pointers to members).
// Thread-safety: a tree is built, filled and then read; calls that replace parameters
// must not overlap with any other call on the same tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tensor/array.h"

namespace model_common {

// Arrays by name: a checkpoint's tensors, or parameters by dotted path.
using WeightMap = std::unordered_map<std::string, tensor::Array>;
// Parameters with their paths, in the tree's order.
using NamedParameters = std::vector<std::pair<std::string, tensor::Array>>;

class Module {
 public:
  Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  virtual ~Module() = default;

  // Every parameter of the tree with its dotted path: a module's own parameters in
  // registration order, then each child's, in registration order.
  NamedParameters parameters() const;
  // The parameters of modules that are not frozen.
  NamedParameters trainableParameters() const;
  // The paths of parameters(), without reading any value.
  std::vector<std::string> parameterPaths() const;

  // Replaces the parameters named by the paths of `values` with its arrays, without any
  // shape or dtype check; other parameters keep theirs, and frozen ones are replaced too.
  // Throws std::invalid_argument naming a path that is no parameter of the tree; nothing
  // is replaced then.
  void update(const WeightMap& values);

  // Marks the tree frozen: its parameters are no longer trainable.
  void freeze();
  bool isFrozen() const { return frozen_; }

  // Bytes of every array the tree holds (element count times element size), frozen or not.
  int64_t parameterMemoryBytes() const;

  // Replaces every array of the tree by an empty int32 [0] array, then empties the array
  // layer's buffer cache, so that the old weights' memory goes back to the system.
  void clearParameters();

 protected:
  // Registers a parameter stored in `slot`, a member of this module.
  void registerParameter(std::string name, tensor::Array* slot);
  // Registers a child, a member (or owned object) of this module.
  void registerModule(std::string name, Module* child);
  // Registers each module of `list` as the child "name.i".
  template <class M>
  void registerModules(const std::string& name, const std::vector<std::unique_ptr<M>>& list) {
    for (size_t i = 0; i < list.size(); ++i)
      registerModule(name + "." + std::to_string(i), list[i].get());
  }

  // Own parameters, for modules that keep some of them in another form than an array slot
  // (a quantized layer keeps its matrix packed). The defaults serve registered slots.
  // Names of the own parameters, in order.
  virtual std::vector<std::string> ownParameterNames() const;
  // The value of own parameter `name` (one of ownParameterNames()).
  virtual tensor::Array ownParameter(const std::string& name) const;
  // Replaces the named own parameters, all in one step.
  virtual void replaceOwnParameters(const NamedParameters& values);
  // Bytes the module itself holds (not its children).
  virtual int64_t ownMemoryBytes() const;

 private:
  // Calls visit(path prefix, module) for every module of self's tree, self first; Self is
  // Module or const Module.
  template <class Self, class Visit>
  static void visitTree(Self& self, const std::string& prefix, Visit&& visit);

  std::vector<std::pair<std::string, tensor::Array*>> slots_;
  std::vector<std::pair<std::string, Module*>> children_;
  bool frozen_ = false;
};

// A zero-filled array for a parameter that weight loading will replace. Large ones are
// backed by untouched anonymous memory: they cost no resident memory and go straight back
// to the system when dropped, instead of into the buffer cache.
tensor::Array zerosPlaceholder(const tensor::Shape& shape, tensor::Dtype dtype);

}  // namespace model_common
