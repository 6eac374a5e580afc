/*
 * Turns a tree of expression nodes into one flat byte block: a header, the nodes in pre-order,
 * then a pool of literals. The small builder functions make the tree, leaving zero in each word
 * that will hold an offset. qbBuildExpr then walks the tree twice, first to give each node its
 * place and then to write the nodes and fill in those offsets. Both walks must visit the nodes in
 * the same order, because they are matched only by a running index.
 */
#include "tests/client/filter_expressions.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/byte_order.h"

namespace {

// Five 16-bit words, filled in at the end of qbBuildExpr.
constexpr size_t kHeaderSize = 10;
// Two 32-bit values, the node class and the operator, ahead of the node's 16-bit words.
constexpr size_t kNodeHeaderSize = 8;

template <class T>
std::vector<uint8_t> BytesOf(T value) {
  // Copies the value as it lies in memory, whereas node words and header fields are stored
  // explicitly as little-endian.
  std::vector<uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

size_t NodeSize(const TqbExprNode& node) {
  return kNodeHeaderSize + 2 * node.words.size();
}

// Gives every node of |node|'s subtree its offset, in pre-order.
void PlaceNodes(const TqbExprNode& node, size_t& next, std::vector<size_t>& offsets) {
  // Offsets count from the first node, not from the start of the block. A unary node over a field
  // puts the root at 0 with 10 bytes and the field at 10 with 12 bytes, so next ends at 22.
  offsets.push_back(next);
  next += NodeSize(node);
  for (const TqbExprNode& operand : node.operands) PlaceNodes(operand, next, offsets);
}

// Writes |node|'s subtree (node |index| onwards in |offsets|) into |out|,
// appending its literals to |literals|.
void WriteNodes(const TqbExprNode& node, size_t& index, const std::vector<size_t>& offsets,
                TqbBuiltExpr& out, std::vector<uint8_t>& literals) {
  const size_t at = out.node_start + offsets[index];
  platform::StoreI32LE(out.bytes.data() + at, node.node_class);
  platform::StoreI32LE(out.bytes.data() + at + 4, node.op);
  // Works on a copy, since the tree is const and the offsets exist only in the output.
  std::vector<uint16_t> words = node.words;
  if (node.literal_word >= 0) {
    // The offset counts from the start of the literal pool and is taken before the literal is
    // appended, so it points at its first byte.
    words[static_cast<size_t>(node.literal_word)] = static_cast<uint16_t>(literals.size());
    literals.insert(literals.end(), node.literal.begin(), node.literal.end());
  }
  ++index;
  for (size_t i = 0; i < node.operands.size(); ++i) {
    // Must read the offset before the recursive call, which moves index past the operand's whole
    // subtree. Afterwards index stands at the next operand: if the first operand is a unary over a
    // field, nodes 1 and 2 are used and the second operand is node 3.
    words[node.operand_words[i]] = static_cast<uint16_t>(offsets[index]);
    WriteNodes(node.operands[i], index, offsets, out, literals);
  }
  // The words go out last, once the literal and operand offsets are in them.
  for (size_t i = 0; i < words.size(); ++i) {
    platform::StoreU16LE(out.bytes.data() + at + kNodeHeaderSize + 2 * i, words[i]);
  }
}

// Entry i of operand_words names the word that receives the offset of operand i, so both lists
// need the same length and each entry must lie within words.
TqbExprNode WithOperands(int32_t node_class, int32_t op, std::vector<uint16_t> words,
                         std::vector<size_t> operand_words, std::vector<TqbExprNode> operands) {
  TqbExprNode node;
  node.node_class = node_class;
  node.op = op;
  node.words = std::move(words);
  node.operand_words = std::move(operand_words);
  node.operands = std::move(operands);
  return node;
}

}  // namespace

TqbExprNode qbExprField(const std::string& name, uint16_t number) {
  TqbExprNode node;
  node.node_class = nodeFIELD;
  // The second word is a placeholder for the offset of the zero-terminated name.
  node.words = {number, 0};
  node.literal_word = 1;
  node.literal.assign(name.begin(), name.end());
  node.literal.push_back(0);
  return node;
}

TqbExprNode qbExprConst(uint16_t type, std::vector<uint8_t> bytes) {
  TqbExprNode node;
  node.node_class = nodeCONST;
  // The length is read here, before the bytes are moved away below.
  node.words = {type, static_cast<uint16_t>(bytes.size()), 0};
  node.literal_word = 2;
  node.literal = std::move(bytes);
  return node;
}

TqbExprNode qbExprText(const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  // The terminator counts towards the constant's length, so "abc" is stored with length 4.
  bytes.push_back(0);
  return qbExprConst(fldZSTRING, std::move(bytes));
}

TqbExprNode qbExprInt16(int16_t value) {
  return qbExprConst(fldINT16, BytesOf(value));
}
TqbExprNode qbExprInt32(int32_t value) {
  return qbExprConst(fldINT32, BytesOf(value));
}
TqbExprNode qbExprUInt16(uint16_t value) {
  return qbExprConst(fldUINT16, BytesOf(value));
}
TqbExprNode qbExprUInt32(uint32_t value) {
  return qbExprConst(fldUINT32, BytesOf(value));
}
TqbExprNode qbExprFloat(double value) {
  return qbExprConst(fldFLOAT, BytesOf(value));
}
TqbExprNode qbExprBool(bool value) {
  // A boolean constant takes two bytes, not one.
  return qbExprConst(fldBOOL, BytesOf(static_cast<uint16_t>(value ? 1 : 0)));
}
TqbExprNode qbExprDate(int32_t date) {
  return qbExprConst(fldDATE, BytesOf(date));
}
TqbExprNode qbExprTime(int32_t time) {
  return qbExprConst(fldTIME, BytesOf(time));
}

TqbExprNode qbExprUnary(CANOp op, TqbExprNode operand) {
  return WithOperands(nodeUNARY, op, {0}, {0}, {std::move(operand)});
}

TqbExprNode qbExprBinary(CANOp op, TqbExprNode first, TqbExprNode second) {
  return WithOperands(nodeBINARY, op, {0, 0}, {0, 1}, {std::move(first), std::move(second)});
}

TqbExprNode qbExprCompare(CANOp op, bool case_insensitive, uint16_t partial_length,
                          TqbExprNode first, TqbExprNode second) {
  return WithOperands(nodeCOMPARE, op,
                      {static_cast<uint16_t>(case_insensitive ? 1 : 0), partial_length, 0, 0},
                      {2, 3}, {std::move(first), std::move(second)});
}

TqbExprNode qbExprContinue(uint16_t value) {
  return WithOperands(nodeCONTINUE, 0, {value}, {}, {});
}

TqbExprNode qbExprBare(int32_t node_class, int32_t op) {
  return WithOperands(node_class, op, {}, {}, {});
}

void TqbBuiltExpr::PutWord(size_t position, uint16_t value) {
  // The position counts from the start of the block, and both bytes must already exist.
  platform::StoreU16LE(bytes.data() + position, value);
}

TqbBuiltExpr qbBuildExpr(const TqbExprNode& root) {
  std::vector<size_t> offsets;
  size_t node_bytes = 0;
  PlaceNodes(root, node_bytes, offsets);
  TqbBuiltExpr out;
  out.node_start = static_cast<uint16_t>(kHeaderSize);
  // The space for header and nodes is made in full beforehand, because WriteNodes stores by
  // position and does not grow the block.
  out.bytes.assign(kHeaderSize + node_bytes, 0);
  std::vector<uint8_t> literals;
  size_t index = 0;
  WriteNodes(root, index, offsets, out, literals);
  // Taken before the literals are appended, while the block's size still equals their start.
  out.literal_start = static_cast<uint16_t>(out.bytes.size());
  out.bytes.insert(out.bytes.end(), literals.begin(), literals.end());
  // The later offsets and sizes are all bounded by the total size, so this one check also covers
  // the narrowing to 16 bits done above; a block that is too long is thrown away.
  if (out.bytes.size() > UINT16_MAX) throw std::length_error("expression over 65535 bytes");
  for (size_t offset : offsets) out.nodes.push_back(static_cast<uint16_t>(offset));
  out.PutWord(0, 1);
  // For a lone field "KEY" the node takes 12 bytes and the name 4, so the size is 26, the count 1,
  // the nodes start at 10 and the literals at 22.
  out.PutWord(2, static_cast<uint16_t>(out.bytes.size()));
  out.PutWord(4, static_cast<uint16_t>(offsets.size()));
  out.PutWord(6, out.node_start);
  out.PutWord(8, out.literal_start);
  return out;
}
