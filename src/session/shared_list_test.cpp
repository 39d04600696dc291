#include "session/shared_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tw::session {
namespace {

// An element that counts the live ones, with a heap-held text so that a slot
// read after its element is gone shows under the sanitizers.
struct Counted {
  static inline std::atomic<int> live{0};
  std::string text;
  explicit Counted(std::string t = "") : text(std::move(t)) { live++; }
  Counted(const Counted& o) : text(o.text) { live++; }
  Counted(Counted&& o) noexcept : text(std::move(o.text)) { live++; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { live--; }
  friend bool operator==(const Counted& a, const Counted& b) { return a.text == b.text; }
};

using List = SharedList<Counted>;

Counted Item(const std::string& tag, size_t i) {
  return Counted(tag + "-" + std::to_string(i) + "-with-a-text-longer-than-a-short-string");
}

void ExpectSame(const List& list, const std::vector<Counted>& model, const std::string& where) {
  ASSERT_EQ(list.size(), model.size()) << where;
  for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(list[i].text, model[i].text) << where << " at " << i;
  size_t i = 0;
  for (const Counted& c : list) ASSERT_EQ(c.text, model[i++].text) << where;
}

// Copies made at every length around the block size, each grown, cut at
// its end, changed and grown again, while the source and the other copies
// are grown too: every list reads as its own plain list all along.
TEST(SharedListTest, CopiesNeverSeeEachOthersChanges) {
  {
    std::mt19937 rng(7);
    std::vector<List> lists(1);
    std::vector<std::vector<Counted>> models(1);
    size_t made = 0;
    for (int step = 0; step < 4000; ++step) {
      const size_t at = rng() % lists.size();
      List& list = lists[at];
      std::vector<Counted>& model = models[at];
      const unsigned op = rng() % 100;
      std::string what = "step " + std::to_string(step) + " op " + std::to_string(op);
      if (op < 55) {
        const size_t n = 1 + rng() % 70;
        for (size_t k = 0; k < n; ++k) {
          Counted c = Item("p", made++);
          model.push_back(c);
          list.push_back(std::move(c));
        }
      } else if (op < 70 && lists.size() < 12) {
        List copy = list;
        std::vector<Counted> copied = model;
        lists.push_back(std::move(copy));
        models.push_back(std::move(copied));
      } else if (op < 78 && !model.empty()) {
        const size_t n = 1 + rng() % std::min<size_t>(model.size(), 80);
        list.erase(list.end() - static_cast<std::ptrdiff_t>(n), list.end());
        model.erase(model.end() - static_cast<std::ptrdiff_t>(n), model.end());
      } else if (op < 86 && !model.empty()) {
        const size_t i = rng() % model.size();
        Counted c = Item("set", made++);
        model[i] = c;
        if (op % 2 == 0) {
          list.set(i, std::move(c));
        } else {
          list.mutable_at(i) = std::move(c);
        }
      } else if (op < 90 && !model.empty()) {
        const size_t i = rng() % model.size();
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (op < 93) {
        list.clear();
        model.clear();
      } else if (op < 96) {
        list = List(model);
      } else if (lists.size() > 1) {
        lists.erase(lists.begin() + static_cast<std::ptrdiff_t>(at));
        models.erase(models.begin() + static_cast<std::ptrdiff_t>(at));
      }
      for (size_t k = 0; k < lists.size(); ++k) ExpectSame(lists[k], models[k], what + " list " + std::to_string(k));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // Every element placed in a block, also those past the end of every list
  // that held it, is destroyed with its block.
  EXPECT_EQ(Counted::live.load(), 0);
}

// Copies of one list grown on several threads at once: each claims the
// source's next slot or copies its part, never both for one slot.
TEST(SharedListTest, CopiesGrowOnThreadsAtOnce) {
  {
    List source;
    for (size_t i = 0; i < 100; ++i) source.push_back(Item("s", i));
    std::vector<List> grown(4, source);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < grown.size(); ++t) {
      threads.emplace_back([&, t] {
        for (size_t i = 0; i < 150; ++i) {
          grown[t].push_back(Item("t" + std::to_string(t), i));
          List again = grown[t];
          if (i % 50 == 0) again.push_back(Item("dropped", i));
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(source.size(), 100u);
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(source[i].text, Item("s", i).text);
    for (size_t t = 0; t < grown.size(); ++t) {
      ASSERT_EQ(grown[t].size(), 250u);
      for (size_t i = 0; i < 100; ++i) ASSERT_EQ(grown[t][i].text, Item("s", i).text);
      for (size_t i = 0; i < 150; ++i) ASSERT_EQ(grown[t][100 + i].text, Item("t" + std::to_string(t), i).text);
    }
  }
  EXPECT_EQ(Counted::live.load(), 0);
}

}  // namespace
}  // namespace tw::session
