#include "base/scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pagelinks {
namespace {

// Two bytes above 0x7f catch a compare that sign-extends one side only.
#define SET_BYTES '<', '&', '\x80', '\xff'
constexpr std::string_view kSet("<&\x80\xff", 4);

using FirstFn = const char* (*)(const char*, size_t);
using PaddedFn = const char* (*)(const char*);
using LastFn = const char* (*)(std::string_view, const char*, size_t);

struct FirstForm {
  const char* name;
  FirstFn fn;
};
struct PaddedForm {
  const char* name;
  PaddedFn fn;
};
struct LastForm {
  const char* name;
  LastFn fn;
};

const FirstForm kFirstForms[] = {
    {"plain", &scan::plain::firstOf<SET_BYTES>},
#if defined(__SSE2__)
    {"sse2", &scan::sse2::firstOf<SET_BYTES>},
#endif
    {"default", &scan::firstOf<SET_BYTES>},
};
const PaddedForm kPaddedForms[] = {
    {"plain", &scan::plain::firstOfPadded<SET_BYTES>},
#if defined(__SSE2__)
    {"sse2", &scan::sse2::firstOfPadded<SET_BYTES>},
#endif
    {"default", &scan::firstOfPadded<SET_BYTES>},
};
const LastForm kLastForms[] = {
    {"plain", &scan::plain::lastOf},
#if defined(__SSE2__)
    {"sse2", &scan::sse2::lastOf},
#endif
    {"default", &scan::lastOf},
};

const size_t kLengths[] = {0, 1, 2, 15, 16, 17, 31, 32, 33, 47, 48, 49};

bool inSet(char c) { return kSet.find(c) != std::string_view::npos; }

// A byte outside the set that varies with i, high bytes and the set's bytes with their top
// bit flipped among them.
char filler(size_t i) {
  for (auto b = static_cast<uint8_t>(i * 37 + 11);; ++b) {
    if (!inSet(static_cast<char>(b))) return static_cast<char>(b);
  }
}

void fill(char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = filler(i);
}

char setByte(size_t i) { return kSet[i % kSet.size()]; }

// An aligned block with room for a guard before and after every range the tests take.
struct Guarded {
  alignas(16) char bytes[16 + 16 + 64 + 16];
  // Every byte that does not belong to [offset, offset + n) matches.
  char* prepare(size_t offset, size_t n) {
    for (char& c : bytes) c = '<';
    char* p = bytes + 16 + offset;
    fill(p, n);
    return p;
  }
};

TEST(ScanTest, FirstOfFindsTheFirstHitAndNothingOutsideTheRange) {
  for (const FirstForm& form : kFirstForms) {
    for (size_t offset = 0; offset < 16; ++offset) {
      for (size_t n : kLengths) {
        for (size_t hit = 0; hit <= n; ++hit) {
          Guarded g;
          char* p = g.prepare(offset, n);
          if (hit < n) {
            p[hit] = setByte(hit);
            // A later hit must not win over the first.
            if (hit + 1 < n) p[n - 1] = setByte(hit + 1);
          }
          EXPECT_EQ(form.fn(p, n) - p, static_cast<ptrdiff_t>(hit))
              << form.name << " offset " << offset << " n " << n << " hit " << hit;
        }
      }
    }
  }
}

TEST(ScanTest, LastOfFindsTheLastHitAndNothingOutsideTheRange) {
  for (const LastForm& form : kLastForms) {
    for (size_t offset = 0; offset < 16; ++offset) {
      for (size_t n : kLengths) {
        for (size_t hit = 0; hit <= n; ++hit) {
          Guarded g;
          char* p = g.prepare(offset, n);
          const char* expected = nullptr;
          if (hit < n) {
            p[hit] = setByte(hit);
            // An earlier hit must not win over the last.
            if (hit > 0) p[0] = setByte(hit + 1);
            expected = p + hit;
          }
          EXPECT_EQ(form.fn(kSet, p, n), expected)
              << form.name << " offset " << offset << " n " << n << " hit " << hit;
        }
      }
    }
  }
}

// The bounded forms on a block that ends where the range ends, so that the sanitizer sees
// any load past it; lastOf's ranges start at the block's start too when offset is 0.
TEST(ScanTest, BoundedFormsReadNothingPastTheirRange) {
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t n : kLengths) {
      for (size_t hit = 0; hit <= n; ++hit) {
        auto block = std::make_unique<char[]>(offset + n);
        char* p = block.get() + offset;
        fill(p, n);
        if (hit < n) p[hit] = setByte(hit);
        for (const FirstForm& form : kFirstForms) {
          EXPECT_EQ(form.fn(p, n) - p, static_cast<ptrdiff_t>(hit))
              << form.name << " offset " << offset << " n " << n << " hit " << hit;
        }
        for (const LastForm& form : kLastForms) {
          EXPECT_EQ(form.fn(kSet, p, n), hit < n ? p + hit : nullptr)
              << form.name << " offset " << offset << " n " << n << " hit " << hit;
        }
      }
    }
  }
}

// The padded form gets exactly kPaddedReach bytes after the hit, so the sanitizer reports
// a load that goes further; the reach holds set bytes so that a hit found in it shows too.
TEST(ScanTest, FirstOfPaddedStaysWithinItsReach) {
  for (const PaddedForm& form : kPaddedForms) {
    for (size_t offset = 0; offset < 16; ++offset) {
      for (size_t hit = 0; hit < 50; ++hit) {
        const size_t size = offset + hit + 1 + scan::kPaddedReach;
        auto block = std::make_unique<char[]>(size);
        char* p = block.get() + offset;
        fill(block.get(), size);
        p[hit] = setByte(hit);
        for (size_t i = hit + 1; i < size - offset; ++i) p[i] = setByte(i);
        EXPECT_EQ(form.fn(p) - p, static_cast<ptrdiff_t>(hit))
            << form.name << " offset " << offset << " hit " << hit;
      }
    }
  }
}

TEST(ScanTest, EveryByteOfTheSetMatchesAndNoOtherDoes) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    alignas(16) char block[64];
    fill(block, sizeof block);
    block[40] = c;
    block[63] = '<';
    const size_t expected = inSet(c) ? 40 : 63;
    for (const FirstForm& form : kFirstForms) {
      EXPECT_EQ(static_cast<size_t>(form.fn(block, sizeof block) - block), expected)
          << form.name << " byte " << b;
    }
    for (const PaddedForm& form : kPaddedForms) {
      EXPECT_EQ(static_cast<size_t>(form.fn(block) - block), expected)
          << form.name << " byte " << b;
    }
    block[63] = filler(63);
    block[0] = '<';
    for (const LastForm& form : kLastForms) {
      EXPECT_EQ(static_cast<size_t>(form.fn(kSet, block, sizeof block) - block), inSet(c) ? 40 : 0)
          << form.name << " byte " << b;
    }
  }
}

// The runtime set takes any size up to the most; an empty set matches nothing and a larger
// one still answers, through the plain form.
TEST(ScanTest, LastOfTakesSetsOfEverySize) {
  struct Row {
    std::string_view set;
    size_t expected;  // index of the last hit in the text below, or npos
  };
  const std::string text = std::string(20, 'x') + "a" + std::string(20, 'x') + "\xfe" +
                           std::string(20, 'x') + "bc" + std::string(20, 'x');
  const Row rows[] = {
      {"", std::string::npos},
      {"a", 20},
      {"\xfe", 41},
      {"a\xfe", 41},
      {"ab", 62},
      {"cab\xfe", 63},
      {"yz\x7e", std::string::npos},
      {"abcde", 63},
  };
  for (const Row& row : rows) {
    for (const LastForm& form : kLastForms) {
      const char* got = form.fn(row.set, text.data(), text.size());
      const size_t at = got == nullptr ? std::string::npos : static_cast<size_t>(got - text.data());
      EXPECT_EQ(at, row.expected) << form.name << " set \"" << row.set << "\"";
    }
  }
}

// Pseudo-random text with hits now dense, now sparse: every form gives the same answer at
// every start and length.
TEST(ScanTest, FormsAgreeOnMixedText) {
  constexpr size_t kLen = 160;
  // The padded form's reach lies behind the text, and matches.
  alignas(16) char text[kLen + scan::kPaddedReach];
  uint32_t state = 12345;
  for (int round = 0; round < 8; ++round) {
    const uint32_t density = 1u << round;  // one byte in about 2^round is a hit
    for (size_t i = 0; i < kLen; ++i) {
      state = state * 1103515245u + 12345u;
      const uint32_t r = state >> 8;
      text[i] = r % density == 0 ? setByte(r >> 4) : filler(r >> 3);
    }
    for (size_t i = kLen - 1; i < sizeof text; ++i) text[i] = '&';
    for (size_t start = 0; start < 40; ++start) {
      for (size_t n = 0; start + n < kLen; n += 7) {
        const char* p = text + start;
        for (const FirstForm& form : kFirstForms) {
          EXPECT_EQ(form.fn(p, n), kFirstForms[0].fn(p, n))
              << form.name << " round " << round << " start " << start << " n " << n;
        }
        for (const LastForm& form : kLastForms) {
          EXPECT_EQ(form.fn(kSet, p, n), kLastForms[0].fn(kSet, p, n))
              << form.name << " round " << round << " start " << start << " n " << n;
        }
      }
      for (const PaddedForm& form : kPaddedForms) {
        EXPECT_EQ(form.fn(text + start), kPaddedForms[0].fn(text + start))
            << form.name << " round " << round << " start " << start;
      }
    }
  }
}

#undef SET_BYTES

}  // namespace
}  // namespace pagelinks
