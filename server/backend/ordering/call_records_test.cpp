#include "server/backend/ordering/call_records.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace vozarerid::backend::ordering {
namespace {

// Texts keep their ids and stay where they are while the table grows; products and hosts are
// numbered by text, apart from each other.
TEST(RecordStoreTest, InternsManyTextsOnce) {
  RecordStore store;
  EXPECT_EQ(store.intern(""), kEmptyText);
  std::vector<TextId> ids;
  std::vector<const std::string*> kept;
  for (int i = 0; i < 5000; ++i) {
    ids.push_back(store.intern(fmt::format("product-{:05}", i)));
    kept.push_back(&store.text(ids.back()));
  }
  for (int i = 0; i < 5000; ++i) {
    const std::string text = fmt::format("product-{:05}", i);
    EXPECT_EQ(store.intern(text), ids[static_cast<std::size_t>(i)]);
    EXPECT_EQ(&store.text(ids[static_cast<std::size_t>(i)]), kept[static_cast<std::size_t>(i)]);
    EXPECT_EQ(*kept[static_cast<std::size_t>(i)], text);
  }
  EXPECT_EQ(store.text(kNullText), "");

  const ProductIndex b = store.product_index("b");
  const ProductIndex a = store.product_index("a");
  EXPECT_EQ(store.product_index("b"), b);
  EXPECT_NE(a, b);
  EXPECT_EQ(store.product_id(a), "a");
  EXPECT_EQ(store.host_index("a"), 0u);
  EXPECT_EQ(store.host_id(0), "a");
  EXPECT_EQ(store.product_count(), 2u);
}

}  // namespace
}  // namespace vozarerid::backend::ordering
