#pragma once

// Finding the words of a search in the views' folded texts, kept as Latin-1 bytes where they can
// be and as UTF-16 elsewhere; not part of the catalogue's interface.

#include <QString>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mervantole::catalogue_detail {

// A word's first occurrence in a text of UTF-16 code units, or of Latin-1 bytes standing one for
// one for units below U+0100: compared unit by unit exactly as QString::contains compares (case
// and all). Sixteen bytes at a time are tested on the word's first and last units together (SSE2,
// part of every x86-64 processor); only where both agree are the units between compared.
template <typename Char>
class WordFinder {
public:
    explicit WordFinder(std::basic_string_view<Char> word)
        : m_word(word)
    {
    }

    std::size_t find(std::basic_string_view<Char> text, std::size_t from) const
    {
        constexpr std::size_t npos = std::basic_string_view<Char>::npos;
        const std::size_t m = m_word.size();
        const std::size_t n = text.size();
        if (m == 0)
            return from <= n ? from : npos;
        if (from >= n || n - from < m)
            return npos;
        const Char* data = text.data();
        const Char first = m_word[0];
        const Char last = m_word[m - 1];
        // Whether the units strictly between the first and the last match at `at`.
        const auto middle = [&](std::size_t at) {
            return m < 3 || std::char_traits<Char>::compare(data + at + 1, m_word.data() + 1, m - 2) == 0;
        };
        std::size_t at = from;
#if defined(__SSE2__)
        constexpr std::size_t step = 16 / sizeof(Char);
        __m128i firsts;
        __m128i lasts;
        if constexpr (sizeof(Char) == 1) {
            firsts = _mm_set1_epi8(static_cast<char>(first));
            lasts = _mm_set1_epi8(static_cast<char>(last));
        } else {
            firsts = _mm_set1_epi16(static_cast<short>(first));
            lasts = _mm_set1_epi16(static_cast<short>(last));
        }
        for (; at + m - 1 + step <= n; at += step) {
            const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
            const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + m - 1));
            __m128i both;
            if constexpr (sizeof(Char) == 1)
                both = _mm_and_si128(_mm_cmpeq_epi8(head, firsts), _mm_cmpeq_epi8(tail, lasts));
            else
                both = _mm_and_si128(_mm_cmpeq_epi16(head, firsts), _mm_cmpeq_epi16(tail, lasts));
            auto mask = static_cast<unsigned>(_mm_movemask_epi8(both)); // a bit per byte
            while (mask != 0) {
                const auto bit = static_cast<unsigned>(std::countr_zero(mask));
                if (middle(at + bit / sizeof(Char)))
                    return at + bit / sizeof(Char);
                mask &= ~(((1u << sizeof(Char)) - 1) << bit);
            }
        }
#endif
        for (; at + m <= n; ++at)
            if (data[at] == first && data[at + m - 1] == last && middle(at))
                return at;
        return npos;
    }

private:
    std::basic_string_view<Char> m_word;
};

// A word in both forms: its Latin-1 bytes exist only when every unit lies below U+0100.
struct SearchWord {
    std::u16string_view wide;
    std::string narrow;
    bool hasNarrow = true;

    explicit SearchWord(const QString& word)
        : wide(reinterpret_cast<const char16_t*>(word.utf16()), static_cast<std::size_t>(word.size()))
    {
        narrow.reserve(wide.size());
        for (const char16_t c : wide) {
            if (c >= 0x100) {
                hasNarrow = false;
                narrow.clear();
                break;
            }
            narrow += static_cast<char>(c);
        }
    }
};

// The positions of the views whose text (in `all`, laid out by `starts`) holds `word`, appended
// to `out` in increasing order; `positions` maps the texts to views, none when they are the same.
template <typename Char>
inline void scanTexts(std::basic_string_view<Char> all, const std::vector<std::uint32_t>& starts,
               const std::vector<std::uint32_t>* positions, std::basic_string_view<Char> word,
               std::vector<std::uint32_t>& out)
{
    const WordFinder<Char> finder(word);
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = finder.find(all, from);
        if (at == std::basic_string_view<Char>::npos)
            return;
        // The text holding the match: the last one starting at or before it.
        const auto next = std::upper_bound(starts.begin(), starts.end(), static_cast<std::uint32_t>(at));
        const auto index = static_cast<std::uint32_t>(next - starts.begin() - 1);
        out.push_back(positions ? (*positions)[index] : index);
        from = *next; // the next text
    }
}

} // namespace mervantole::catalogue_detail
