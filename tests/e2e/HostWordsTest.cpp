// The host runs on a Linux PC: every Japanese text it shows, logs or sends names this computer as
// a PC (or the desktop, for the desktop's settings), never as a Mac.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

// Every run of printable UTF-8 in the program that holds Japanese: the texts a person reads.
std::vector<std::string> japaneseTexts(const std::string& image) {
  std::vector<std::string> texts;
  std::string run;
  bool japanese = false;
  auto flush = [&] {
    if (japanese) texts.push_back(run);
    run.clear();
    japanese = false;
  };
  for (size_t i = 0; i < image.size(); ++i) {
    auto c = static_cast<unsigned char>(image[i]);
    if (c >= 0x20 && c < 0x7f) {
      run += char(c);
      continue;
    }
    size_t length = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    bool whole = length > 0 && i + length <= image.size();
    for (size_t k = 1; whole && k < length; ++k) whole = (static_cast<unsigned char>(image[i + k]) & 0xc0) == 0x80;
    if (!whole) {
      flush();
      continue;
    }
    if (c == 0xe3 || (c >= 0xe4 && c <= 0xe9)) japanese = true;  // kana and kanji
    run.append(image, i, length);
    i += length - 1;
  }
  flush();
  return texts;
}

// The same for UTF-16 (Qt keeps its literals so), turned into UTF-8; both alignments.
std::vector<std::string> japaneseTexts16(const std::string& image) {
  std::vector<std::string> texts;
  for (size_t start = 0; start < 2; ++start) {
    std::string run;
    bool japanese = false;
    for (size_t i = start; i + 1 < image.size(); i += 2) {
      char16_t u = char16_t(static_cast<unsigned char>(image[i]) | static_cast<unsigned char>(image[i + 1]) << 8);
      bool cjk = (u >= 0x3000 && u <= 0x9fff) || (u >= 0xff00 && u <= 0xffef);
      if (u >= 0x20 && u < 0x7f) {
        run += char(u);
      } else if (cjk || (u >= 0x2000 && u < 0x3000)) {
        japanese = japanese || cjk;
        run += char(0xe0 | (u >> 12));
        run += char(0x80 | ((u >> 6) & 0x3f));
        run += char(0x80 | (u & 0x3f));
      } else {
        if (japanese) texts.push_back(run);
        run.clear();
        japanese = false;
      }
    }
    if (japanese) texts.push_back(run);
  }
  return texts;
}

TEST(HostWordsTest, TheHostComputerIsAPc) {
  std::string image = LHTest::readFile(LH_HOST_BINARY);
  auto texts = japaneseTexts(image);
  ASSERT_GT(texts.size(), 100u) << "the program's Japanese texts were found";
  auto qtTexts = japaneseTexts16(image);
  ASSERT_GT(qtTexts.size(), 50u) << "the windows' Japanese texts were found";
  texts.insert(texts.end(), qtTexts.begin(), qtTexts.end());
  std::string all;
  for (const auto& text : texts) all += text + "\n";
  for (const auto& text : texts) {
    EXPECT_EQ(text.find("Mac "), std::string::npos) << text;
    EXPECT_EQ(text.find(" Mac"), std::string::npos) << text;
    EXPECT_EQ(text.find("macOS"), std::string::npos) << text;
  }
  const std::vector<std::string> linuxWords = {
      "この PC の指紋",
      "電源につないでいる間は、この PC を眠らせない",
      "デスクトップの設定に合わせて",
      "この PC を選んでコードを入れると登録されます",
      "切断したのでこの PC をロックしました",
      "この PC が触られたので、画面の明るさを戻しました",
      "この PC では仮想画面を作れません",
      "この PC がロックされました",
      "この PC のロックが解除されました",
      "待ち合わせサーバーにこの PC が登録されていません",
      "一覧のこの PC を押してつないでください",
      "外から接続できるようにこの PC",  // the compiler may store the rest in overlapping pieces
  };
  for (const auto& words : linuxWords) EXPECT_NE(all.find(words), std::string::npos) << words;
}

}  // namespace
