/*
 * Exercises node ids, graphs and the old-to-new id map through their public calls, checking both
 * results and the exact stop messages on misuse. Each graph draws a fresh generation, and every id
 * it issues carries that generation, so indexing, adding nodes and listing inputs all reject ids
 * from another graph. Rebuilding a graph threads a map from old ids to new ids through
 * add_node_mapping_input_ids, inserting each new node's id before later nodes that use it as input
 * are copied.
 */
#include <gtest/gtest.h>

#include "ml_graph/test_node.h"

namespace ml_graph {
namespace {

using test_support::TestGraph;
using test_support::TestNode;

TEST(Id, TextFormsAndOrder) {
  Id id{7, 3};
  EXPECT_EQ(id.debug(), "Id(3v7)");
  EXPECT_EQ(id.display(), "Id(3)");
  EXPECT_EQ(fmt::format("{}", id), "Id(3)");
  // Index first, generation second.
  EXPECT_LT((Id{9, 1}), (Id{2, 2}));
  EXPECT_LT((Id{2, 1}), (Id{3, 1}));
}

TEST(Graph, GenerationsAreFreshAndCopiesShareThem) {
  TestGraph a;
  TestGraph b;
  // With nothing else creating a graph in between, two graphs made in a row take consecutive
  // generations from the shared counter.
  EXPECT_EQ(b.generation, a.generation + 1);
  Id x = a.add_node(TestNode::op("x"));
  // The copy keeps the generation, so ids issued by a still index into the copy.
  TestGraph copy = a;
  EXPECT_EQ(copy.generation, a.generation);
  EXPECT_EQ(copy[x].label, "x");
}

TEST(Graph, AddNodeGivesConsecutiveIds) {
  TestGraph g;
  Id a = g.add_node(TestNode::op("a"));
  Id b = g.add_node(TestNode::op("b", {a}));
  // Ids count from 0 in insertion order and carry the graph's generation.
  EXPECT_EQ(a, (Id{g.generation, 0}));
  EXPECT_EQ(b, (Id{g.generation, 1}));
  EXPECT_EQ(a.debug(), fmt::format("Id(0v{})", g.generation));
}

TEST(Graph, AddNodeRefusesInputsOfAnotherGraph) {
  TestGraph g, other;
  Id foreign = other.add_node(TestNode::op("f"));
  g.add_node(TestNode::op("a"));
  EXPECT_STOP(g.add_node(TestNode::op("b", {foreign})),
              "The graph and the new node input IDs need to have the same generation");
  // The refused node is not appended, so only the first node remains.
  EXPECT_EQ(g.size(), 1u);
}

TEST(Graph, IndexingChecksGenerationAndBounds) {
  TestGraph g, other;
  g.add_node(TestNode::op("a"));
  Id foreign = other.add_node(TestNode::op("f"));
  EXPECT_STOP(g[foreign], "Graph and Id generations need to match");
  // With one node, index 1 is already past the end.
  EXPECT_STOP(g[(Id{g.generation, 1})], "index out of bounds: the len is 1 but the index is 1");
  EXPECT_STOP(g.set_input(foreign), "Graph and Id generations need to match");
}

TEST(Graph, AssertionMessageShowsBothGenerations) {
  TestGraph g;
  // The left side of the message is the id's generation, the right side the graph's.
  Id wrong{g.generation + 100, 0};
  g.add_node(TestNode::op("a"));
  try {
    (void)g[wrong];
    FAIL();
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message(), fmt::format("assertion `left == right` failed: Graph and Id generations need to match\n"
                                       "  left: {}\n right: {}",
                                       wrong.generation, g.generation));
  }
}

TEST(Graph, DisplayForms) {
  TestGraph empty;
  EXPECT_EQ(empty.display(), "Inputs: []\nOutputs: []\n");
  EXPECT_TRUE(empty.iter_inputs_model_order().empty());

  TestGraph g;
  Id a = g.add_node(TestNode::input(0, "a"));
  Id b = g.add_node(TestNode::input(1, "b"));
  Id c = g.add_node(TestNode::op("c", {a, b}));
  g.set_input(a);
  g.set_input(b);
  // Setting b twice leaves two inputs, so repeats collapse.
  g.set_input(b);
  g.outputs.insert(c);
  const auto gen = g.generation;
  EXPECT_EQ(g.inputs.size(), 2u);
  EXPECT_EQ(g.display(), fmt::format("Inputs: [Id(0v{0}), Id(1v{0})]\nOutputs: [Id(2v{0})]\n"
                                     "Id(0v{0}) - a\nId(1v{0}) - b\nId(2v{0}) - c\n",
                                     gen));
  EXPECT_EQ(g.debug(), fmt::format("Graph {{ nodes: [TestNode(a), TestNode(b), TestNode(c)], inputs: {{Id(0v{0}), "
                                   "Id(1v{0})}}, outputs: {{Id(2v{0})}}, generation: {0}, node_trace: NotTracing }}",
                                   gen));
}

TEST(Graph, ModelOrderListings) {
  TestGraph g;
  Id a = g.add_node(TestNode::input(1, "a"));
  Id b = g.add_node(TestNode::input(0, "b"));
  // Model indices are 1, 0, 1; the tie between a and c is broken by node order, giving b, a, c.
  Id c = g.add_node(TestNode::input(1, "c"));  // same model index as a: node order decides
  for (Id id : {c, a, b}) g.set_input(id);
  EXPECT_EQ(g.iter_inputs_model_order(), (std::vector<Id>{b, a, c}));

  Id o1 = g.add_node(TestNode::output(1, a));
  Id o0 = g.add_node(TestNode::output(0, b));
  // Outputs are inserted as o1, o0, but they are listed by output index 0 then 1.
  g.outputs = {o1, o0};
  EXPECT_EQ(g.iter_outputs_model_order(), (std::vector<Id>{o0, o1}));

  Id op = g.add_node(TestNode::op("op", {a}));
  // An op node has no model input index, so listing inputs stops once it is an input.
  g.set_input(op);
  EXPECT_STOP(g.iter_inputs_model_order(), "Graph input nodes should have a model input index");
  g.outputs.insert(op);
  EXPECT_STOP(g.iter_outputs_model_order(), "Graph output nodes should have a model output index");
}

TEST(Graph, AddNodeMappingInputIds) {
  TestGraph old;
  Id a = old.add_node(TestNode::op("a"));
  Id b = old.add_node(TestNode::op("b", {a, a}));
  TestGraph fresh;
  auto map = RewriteIdMap::with_capacity(2, old.generation, fresh.generation);
  // Both of b's inputs are a, so once a is mapped to na, each is rewritten to na.
  Id na = fresh.add_node_mapping_input_ids(map, old[a], a);
  map.insert(a, na);
  Id nb = fresh.add_node_mapping_input_ids(map, old[b], b);
  EXPECT_EQ(fresh[nb].ins, (std::vector<Id>{na, na}));

  // A dense map looks up by index alone.
  dense_hash_map::map::DenseHashMap<Id, Id> dense;
  TestGraph third;
  // The dense map is still empty, so b's first input finds no entry.
  EXPECT_STOP(third.add_node_mapping_input_ids(dense, old[b], b), "every input Id should have an entry in the map");
  // Key 999v0 shares dense index 0 with old a, so it answers for a despite the other generation.
  dense.insert(Id{999, 0}, third.add_node(TestNode::op("x")));
  Id nb3 = third.add_node_mapping_input_ids(dense, old[b], b);
  EXPECT_EQ(third[nb3].ins, (std::vector<Id>{third.id_at(0), third.id_at(0)}));
}

TEST(RewriteIdMap, GrowthLookupAndGenerationChecks) {
  // Capacity 3, keys of generation 4, values of generation 9.
  auto m = RewriteIdMap::with_capacity(3, 4, 9);
  EXPECT_EQ(m.entries().size(), 3u);
  EXPECT_FALSE(m.get(Id{4, 5}).has_value());
  EXPECT_EQ(m.entries().size(), 3u);  // lookups never grow it

  EXPECT_FALSE(m.insert(Id{4, 5}, Id{9, 0}).has_value());
  // Index 5 lies beyond the 3 slots, so the entries grow to index plus one, 6.
  EXPECT_EQ(m.entries().size(), 6u);
  EXPECT_EQ(m.len(), 1u);
  // Overwriting returns the previous value 9v0 and leaves the count at 1.
  EXPECT_EQ(m.insert(Id{4, 5}, Id{9, 1}), (Id{9, 0}));
  EXPECT_EQ(m.len(), 1u);
  EXPECT_EQ(m[(Id{4, 5})], (Id{9, 1}));
  EXPECT_TRUE(m.contains_key(Id{4, 5}));
  EXPECT_FALSE(m.contains_key(Id{4, 1}));

  EXPECT_STOP(m.get(Id{5, 0}), "found Id key from incorrect generation");
  EXPECT_STOP(m.insert(Id{4, 0}, Id{8, 0}), "found Id value from incorrect generation");
  EXPECT_STOP(m[(Id{4, 1})], "no entry found for key");
  try {
    // Key generation 3 against the map's 4 trips the key check first.
    m.insert(Id{3, 0}, Id{9, 0});
  } catch (const base::Stop& s) {
    EXPECT_NE(s.message().find("left: 3\n right: 4"), std::string::npos) << s.message();
  }
}

}  // namespace
}  // namespace ml_graph
