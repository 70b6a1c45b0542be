/*
 * Builds a small tree of modules and checks how parameters are listed, updated, frozen, measured
 * and cleared through its root. Parents register pointers to their children under a name, and
 * those names joined by dots form the paths that update() accepts. The last test covers random
 * numbers drawn without disturbing the global stream.
 */
#include "model_common/module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "model_common/layers.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"
#include "tensor/random.h"

namespace model_common {
namespace {

using tensor::Array;
using ::testing::ElementsAre;

// A two-level tree as a model would hold it: a norm, and a list of blocks each with a
// dense and a quantized linear layer.
class Block : public Module {
 public:
  Block() : fc1(8, 4, true), fc2(64, 16, false, 64, 4) {
    // Registration takes the address of a member, so a block must stay where it was built. Tree
    // therefore holds its blocks through unique_ptr, which keeps them in place while the vector
    // grows.
    registerModule("fc1", &fc1);
    registerModule("fc2", &fc2);
  }
  Linear fc1;
  QuantizedLinear fc2;
};

class Tree : public Module {
 public:
  Tree() : norm(4, 1e-5f) {
    registerModule("norm", &norm);
    for (int i = 0; i < 2; ++i) layers.push_back(std::make_unique<Block>());
    registerModules("layers", layers);
  }
  RMSNorm norm;
  std::vector<std::unique_ptr<Block>> layers;
};

std::vector<std::string> paths(const NamedParameters& parameters) {
  std::vector<std::string> out;
  for (const auto& [path, array] : parameters) out.push_back(path);
  return out;
}

TEST(Module, EnumeratesDottedPathsInRegistrationOrder) {
  Tree tree;
  const std::vector<std::string> expected{
      "norm.weight",         "layers.0.fc1.weight", "layers.0.fc1.bias",   "layers.0.fc2.weight",
      "layers.0.fc2.scales", "layers.0.fc2.biases", "layers.1.fc1.weight", "layers.1.fc1.bias",
      "layers.1.fc2.weight", "layers.1.fc2.scales", "layers.1.fc2.biases"};
  EXPECT_EQ(paths(tree.parameters()), expected);
  EXPECT_EQ(tree.parameterPaths(), expected);
  EXPECT_EQ(tree.parameters()[3].second.shape(), (tensor::Shape{16, 8}));  // 64 * 4 / 32
}

TEST(Module, UpdateReplacesOnlyTheNamedParameters) {
  Tree tree;
  const Array w = tensor::full({4, 8}, 2.0f);
  tree.update({{"layers.1.fc1.weight", w}});
  EXPECT_EQ(tree.layers[1]->fc1.weight().to_vector<float>(), w.to_vector<float>());
  // Untouched parameters still hold their initial values: zeros for the 4 * 8 dense weight and
  // ones for the norm.
  EXPECT_EQ(tree.layers[0]->fc1.weight().to_vector<float>(), std::vector<float>(32, 0.0f));
  EXPECT_EQ(tree.norm.weight().to_vector<float>(), std::vector<float>(4, 1.0f));
}

TEST(Module, UpdateWithAnUnknownPathChangesNothing) {
  Tree tree;
  // One path is valid and the other names a third block that does not exist. The valid one must
  // not be written either, so paths have to be checked before any assignment.
  EXPECT_THROW(tree.update({{"norm.weight", tensor::zeros({4})}, {"layers.2.fc1.weight", Array()}}),
               std::invalid_argument);
  EXPECT_EQ(tree.norm.weight().to_vector<float>(), std::vector<float>(4, 1.0f));
}

TEST(Module, FreezeHidesParametersFromTrainingButNotFromUpdate) {
  Tree tree;
  // Freezing a block reaches its children: the paths of both fc1 and fc2 disappear from the
  // trainable list.
  tree.layers[0]->freeze();
  EXPECT_EQ(paths(tree.trainableParameters()),
            (std::vector<std::string>{"norm.weight", "layers.1.fc1.weight", "layers.1.fc1.bias",
                                      "layers.1.fc2.weight", "layers.1.fc2.scales",
                                      "layers.1.fc2.biases"}));
  tree.update({{"layers.0.fc1.bias", tensor::ones({4})}});
  EXPECT_EQ(tree.layers[0]->fc1.bias()->to_vector<float>(), std::vector<float>(4, 1.0f));
  // preQuantized() returns a layer that is already frozen, whereas the directly constructed fc2
  // above is listed as trainable until its block is frozen.
  EXPECT_TRUE(preQuantized(64, 8, false, 64, 4)->isFrozen());
}

TEST(Module, MemoryBytesCountEveryArrayAndClearingReturnsThem) {
  // The embedding's placeholders: count * (dims * bits / 32 * 4 + 2 * dims / group * 2).
  PreQuantizedEmbedding embedding(1000, 128, 64, 4);
  // That is 64 bytes of packed codes and 8 bytes of scales and biases per row, 72,000 bytes in
  // all.
  EXPECT_EQ(embedding.parameterMemoryBytes(), 1000 * (128 * 4 / 32 * 4 + 2 * (128 / 64) * 2));
  Tree tree;
  // The norm takes 16 bytes. A block takes 144 for fc1, 512 for the fc2 codes and 64 for its
  // scales and biases, so the tree holds 16 + 2 * 720 = 1456.
  const int64_t expected = 4 * 4 + 2 * ((32 + 4) * 4 + 16 * 8 * 4 + 2 * 16 * 1 * 2);
  EXPECT_EQ(tree.parameterMemoryBytes(), expected);
  for (Module* m : std::vector<Module*>{&embedding, &tree}) {
    m->clearParameters();
    EXPECT_EQ(m->parameterMemoryBytes(), 0);
    // Clearing keeps the paths listed but leaves an empty int32 array behind each.
    for (const auto& [path, array] : m->parameters()) {
      EXPECT_EQ(array.dtype(), tensor::int32) << path;
      EXPECT_EQ(array.shape(), tensor::Shape{0}) << path;
    }
  }
}

TEST(Module, WithThrowawayRandomStateLeavesTheProcessStreamAlone) {
  tensor::random::seed(7);
  const float expected = tensor::random::normal({1}).item<float>();
  tensor::random::seed(7);
  const Array inside = withThrowawayRandomState([] { return tensor::random::normal({1}); });
  // The same seed must still give the same first draw, although another was made in between inside
  // the throwaway state.
  EXPECT_EQ(tensor::random::normal({1}).item<float>(), expected);
  // Two throwaway states give equal draws even though the global stream has moved on between them.
  EXPECT_EQ(inside.item<float>(),
            withThrowawayRandomState([] { return tensor::random::normal({1}); }).item<float>());
}

}  // namespace
}  // namespace model_common
