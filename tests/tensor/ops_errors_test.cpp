// Invalid calls fail with std::invalid_argument whose text names the operation and says
// what is wrong, with the shapes involved.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tensor/ops.h"

namespace tensor {
namespace {

// Looks for each expected text as a fragment of what(), so a message may say more than the row
// lists. Changing the bracketed operation name, the way shapes are printed or the wording of a
// fragment breaks the matching row.
TEST(Errors, MessagesNameTheOperationAndTheShapes) {
  struct Case {
    // Wrapping the call delays it until the loop below, so the exception is thrown inside the try
    // block and not while the table is built.
    std::function<void()> call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[] {
         add(ones({2, 3}), ones({4}));
       },
       "[add] shapes [2, 3] and [4] cannot be broadcast"},
      {[] { where(ones({2}, bool_), ones({3}), ones({4})); }, "[where] shapes [2], [3] and [4]"},
      {[] { exp(ones({5}, int32)); }, "[exp] needs a float array, got int32 of shape [5]"},
      {[] {
         matmul(ones({2, 3}), ones({4, 2}));
       },
       "[matmul] inner dimensions differ: shapes [2, 3] and [4, 2]"},
      {[] {
         // The inner sizes agree (3 and 3), which leaves the batch axes, 2 against 3, as the one
         // mismatch.
         matmul(ones({2, 2, 3}), ones({3, 3, 2}));
       },
       "[matmul] batch dimensions of shapes [2, 2, 3] and [3, 3, 2] cannot be broadcast"},
      {[] {
         matmul(ones({2, 3}, int32), ones({3, 2}));
       },
       "[matmul] needs a float array, got int32"},
      {[] { matmul(ones({}), ones({3})); }, "[matmul] operands must have at least one axis"},
      {[] {
         // The last axis of the input, 5, has to equal the last axis of the weight, 4.
         linear(ones({2, 5}), ones({3, 4}));
       },
       "[linear] input [2, 5] does not match weight [3, 4]"},
      {[] {
         // Six elements do not divide by 4, so no whole size can replace the -1.
         reshape(ones({2, 3}), {4, -1});
       },
       "[reshape] cannot infer the -1 of [4, -1] for an array of shape [2, 3]"},
      {[] {
         transpose(ones({2, 3}), {0, 2});
       },
       "[transpose] axis 2 is out of range for shape [2, 3]"},
      {[] {
         concatenate({ones({2, 3}), ones({3, 3})}, 1);
       },
       "[concatenate] shapes [2, 3] and [3, 3] differ off axis 1"},
      {[] { sum(ones({3}), 1); }, "[sum] axis 1 is out of range for shape [3]"},
      {[] {
         argmax(zeros({2, 0}), 1);
       },
       "[argmax] axis 1 of shape [2, 0] is empty"},
      {[] {
         squeeze(ones({2, 3}), 0);
       },
       "[squeeze] axis 0 of shape [2, 3] is not 1"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      // Reached when the call returns normally; without it a missing exception would pass
      // silently.
      ADD_FAILURE() << "no exception for " << c.expected;
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace tensor
