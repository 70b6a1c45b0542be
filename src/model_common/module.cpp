/*
 * Carries out the whole-tree operations of a layer by one depth-first walk, visitTree, to which
 * each public operation hands a small visitor. The visitors reach a module's own arrays through
 * the virtual own-parameter methods, so a layer that keeps its matrix packed takes part like one
 * with plain slots. The default versions of those methods work on the registered pointers.
 * Replacement first matches every path to its module and only then writes, one batch per module.
 */
#include "model_common/module.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "tensor/memory.h"

namespace model_common {

// The prefix is empty at the root and otherwise ends in a dot, so visitors just append a name. A
// child "layers.3" gets "layers.3.", its child "fc1" gets "layers.3.fc1.", and the parameter
// becomes "layers.3.fc1.weight".
template <class Self, class Visit>
void Module::visitTree(Self& self, const std::string& prefix, Visit&& visit) {
  visit(prefix, self);
  for (const auto& [name, child] : self.children_) {
    // children_ holds non-const pointers even when self is const; the cast restores const for the
    // rest of the walk. visit is passed on without forwarding because the next child needs it
    // again.
    visitTree(static_cast<Self&>(*child), prefix + name + ".", visit);
  }
}

NamedParameters Module::parameters() const {
  NamedParameters out;
  visitTree(*this, "", [&](const std::string& prefix, const Module& m) {
    for (const std::string& name : m.ownParameterNames()) {
      out.emplace_back(prefix + name, m.ownParameter(name));
    }
  });
  return out;
}

NamedParameters Module::trainableParameters() const {
  NamedParameters out;
  visitTree(*this, "", [&](const std::string& prefix, const Module& m) {
    // This skips one module, not its subtree: the walk still descends, so an unfrozen child of a
    // frozen parent is listed.
    if (m.frozen_) return;
    for (const std::string& name : m.ownParameterNames()) {
      out.emplace_back(prefix + name, m.ownParameter(name));
    }
  });
  return out;
}

std::vector<std::string> Module::parameterPaths() const {
  std::vector<std::string> out;
  visitTree(*this, "", [&](const std::string& prefix, const Module& m) {
    for (const std::string& name : m.ownParameterNames()) out.push_back(prefix + name);
  });
  return out;
}

void Module::update(const WeightMap& values) {
  // Every path of the tree, grouped by module, so that each module replaces its share at once.
  std::unordered_map<std::string, std::pair<Module*, std::string>> owners;
  visitTree(*this, "", [&](const std::string& prefix, Module& m) {
    for (const std::string& name : m.ownParameterNames()) {
      owners.emplace(prefix + name, std::pair{&m, name});
    }
  });
  std::vector<std::pair<Module*, NamedParameters>> batches;
  for (const auto& [path, array] : values) {
    const auto owner = owners.find(path);
    if (owner == owners.end()) {
      // Thrown while batches are still being collected, before any module has been touched.
      throw std::invalid_argument("[Module::update] no parameter has the path '" + path + "'");
    }
    auto batch = std::find_if(batches.begin(), batches.end(),
                              [&](const auto& b) { return b.first == owner->second.first; });
    // insert may move the vector's elements, so the iterator it returns replaces the old one.
    if (batch == batches.end()) batch = batches.insert(batches.end(), {owner->second.first, {}});
    batch->second.emplace_back(owner->second.second, array);
  }
  // One call per module matters for quantized weights: given weight, scales and biases together,
  // they build their matrix once and not from a mix of old and new arrays.
  for (auto& [module, batch] : batches) module->replaceOwnParameters(batch);
}

void Module::freeze() {
  visitTree(*this, "", [](const std::string&, Module& m) { m.frozen_ = true; });
}

int64_t Module::parameterMemoryBytes() const {
  int64_t total = 0;
  visitTree(*this, "", [&](const std::string&, const Module& m) { total += m.ownMemoryBytes(); });
  return total;
}

void Module::clearParameters() {
  visitTree(*this, "", [](const std::string&, Module& m) {
    NamedParameters empty;
    for (const std::string& name : m.ownParameterNames()) {
      empty.emplace_back(name, tensor::Array({0}, tensor::int32));
    }
    m.replaceOwnParameters(empty);
  });
  // Must follow the walk, since buffers dropped there can end up in the cache.
  tensor::clear_cache();
}

// Only the pointer is kept, so later reads see whatever the member holds by then.
void Module::registerParameter(std::string name, tensor::Array* slot) {
  slots_.emplace_back(std::move(name), slot);
}

void Module::registerModule(std::string name, Module* child) {
  children_.emplace_back(std::move(name), child);
}

std::vector<std::string> Module::ownParameterNames() const {
  std::vector<std::string> names;
  for (const auto& [name, slot] : slots_) names.push_back(name);
  return names;
}

tensor::Array Module::ownParameter(const std::string& name) const {
  for (const auto& [slotName, slot] : slots_) {
    if (slotName == name) return *slot;
  }
  throw std::invalid_argument("[Module] no parameter named '" + name + "'");
}

// Values are stored one by one, so an unknown name throws after earlier ones are in place.
// update() passes only names taken from ownParameterNames().
void Module::replaceOwnParameters(const NamedParameters& values) {
  for (const auto& value : values) {
    const auto slot = std::find_if(slots_.begin(), slots_.end(),
                                   [&](const auto& s) { return s.first == value.first; });
    if (slot == slots_.end()) {
      throw std::invalid_argument("[Module] no parameter named '" + value.first + "'");
    }
    *slot->second = value.second;
  }
}

int64_t Module::ownMemoryBytes() const {
  int64_t total = 0;
  for (const auto& [name, slot] : slots_) total += static_cast<int64_t>(slot->nbytes());
  return total;
}

tensor::Array zerosPlaceholder(const tensor::Shape& shape, tensor::Dtype dtype) {
  // Below this, a mapping's page rounding would cost more than the zeros.
  constexpr size_t kMappedFrom = size_t{64} << 10;
  const size_t bytes = static_cast<size_t>(tensor::shape_size(shape)) * tensor::size_of(dtype);
  // A float32 [128, 127] takes 65024 bytes and comes from here, while [128, 128] takes 65536 and
  // is mapped. Zero bytes also end here, which matters because mmap rejects a length of 0.
  if (bytes < kMappedFrom) return tensor::zeros(shape, dtype);
  void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  // munmap needs the mapping's length, so the deleter carries it.
  const std::shared_ptr<const void> owner(
      data, [bytes](const void* p) { ::munmap(const_cast<void*>(p), bytes); });
  return tensor::Array(shape, dtype, owner, data);
}

}  // namespace model_common
