// Filter expression trees built as bytes, for the filter tests, the filter
// fuzz body and its seeds.
//
// A tree is described as nested TqbExprNode values and laid out by
// qbBuildExpr the way callers of DbiAddFilter lay it out: the 10-byte
// header, the nodes from offset 10 in pre-order (so the root is at node
// offset 0), then the literals (field names with their NUL, constants'
// bytes). Every word is stored little-endian at its place. The layout's
// node offsets are returned too, so that a test can patch a sound tree into
// a malformed one.
#ifndef QB_TESTS_CLIENT_FILTER_EXPRESSIONS_H_
#define QB_TESTS_CLIENT_FILTER_EXPRESSIONS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/bde_types.h"

// One node of a tree under construction.
struct TqbExprNode {
  int32_t node_class = nodeNULL;
  int32_t op = 0;
  // The node's own 16-bit words behind its class and operator.
  std::vector<uint16_t> words;
  // The words that receive the operands' node offsets, in operand order.
  std::vector<size_t> operand_words;
  std::vector<TqbExprNode> operands;
  // The word that receives the literal's offset (none: -1), and the literal.
  int literal_word = -1;
  std::vector<uint8_t> literal;
};

// A field node naming |name| (stored with its NUL); |number| is the node's
// field number word, which evaluation does not read.
TqbExprNode qbExprField(const std::string& name, uint16_t number = 0);
// A constant of |type| holding |bytes| (its size is their count).
TqbExprNode qbExprConst(uint16_t type, std::vector<uint8_t> bytes);
// Constants of the usual types, their bytes little-endian.
TqbExprNode qbExprText(const std::string& text);  // ZSTRING with its NUL
TqbExprNode qbExprInt16(int16_t value);
TqbExprNode qbExprInt32(int32_t value);
TqbExprNode qbExprUInt16(uint16_t value);
TqbExprNode qbExprUInt32(uint32_t value);
TqbExprNode qbExprFloat(double value);
TqbExprNode qbExprBool(bool value);
TqbExprNode qbExprDate(int32_t date);  // BDE day count
TqbExprNode qbExprTime(int32_t time);  // milliseconds since midnight
TqbExprNode qbExprUnary(CANOp op, TqbExprNode operand);
TqbExprNode qbExprBinary(CANOp op, TqbExprNode first, TqbExprNode second);
TqbExprNode qbExprCompare(CANOp op, bool case_insensitive, uint16_t partial_length,
                          TqbExprNode first, TqbExprNode second);
TqbExprNode qbExprContinue(uint16_t value);
// A node of any class and operator without words of its own.
TqbExprNode qbExprBare(int32_t node_class, int32_t op = 0);

// A laid-out tree.
struct TqbBuiltExpr {
  std::vector<uint8_t> bytes;
  // The node offset (from node start) of every node, in pre-order: the root
  // first, then its first operand's subtree, then the second's.
  std::vector<uint16_t> nodes;
  uint16_t node_start = 0;
  uint16_t literal_start = 0;

  // The position in |bytes| of node |node|'s byte |offset| (8: its first
  // word).
  size_t At(size_t node, size_t offset) const { return node_start + nodes[node] + offset; }
  // Stores the 16-bit |value| at |position|.
  void PutWord(size_t position, uint16_t value);
};

// The tree of |root| laid out; the header holds version 1, the total size,
// the node count and both starts.
TqbBuiltExpr qbBuildExpr(const TqbExprNode& root);

#endif  // QB_TESTS_CLIENT_FILTER_EXPRESSIONS_H_
