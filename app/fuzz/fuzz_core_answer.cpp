// libFuzzer target: the statistics read link's reader of the core's answers
// (app/services/core_answer_reader.h), fed the input as a socket would: all at once, a byte at a
// time, and in pieces of sizes drawn from the input itself. Whatever the bytes, it never takes
// more than it asks for, never holds more than its limits, gives a whole answer its announced
// body, and comes to the same answer (or the same refusal) however the bytes were cut.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/services/core_answer_reader.h"

namespace {

using zelk::app::CoreAnswerReader;
using zelk::app::CoreApiError;

constexpr qsizetype kMostHeld = CoreAnswerReader::kHeadLimit + 4 + CoreAnswerReader::kBodyLimit;

void check(bool holds) {
    if (!holds) __builtin_trap();
}

struct Outcome {
    bool refused = false;
    std::string why;
    int status = 0;
    QByteArray body;
    bool closes = false;
    qsizetype taken = 0;  // bytes the answer took; the rest came after it

    bool operator==(const Outcome&) const = default;
};

// Feeds data in pieces whose sizes `next` gives (at least 1), as the read link does: a piece is
// offered whole and the reader takes what belongs to the answer.
template <class NextSize>
Outcome feed(const char* data, qsizetype size, NextSize next) {
    CoreAnswerReader reader;
    Outcome out;
    qsizetype at = 0;
    try {
        while (at < size && !reader.done()) {
            const qsizetype wanted = reader.wanted();
            check(wanted > 0);
            const qsizetype piece = std::min(next(), size - at);
            const qsizetype took = reader.take(data + at, piece);
            check(took >= 0 && took <= piece && took <= wanted);
            check(took > 0 || piece == 0);
            at += took;
            check(reader.held() <= kMostHeld);
        }
    } catch (const CoreApiError& e) {
        out.refused = true;
        out.why = e.what();
        check(reader.wanted() == 0 && !reader.done());
        return out;
    }
    out.taken = at;
    if (reader.done()) {
        check(reader.wanted() == 0);
        out.status = reader.answer().status;
        out.body = reader.answer().body;
        out.closes = reader.closes();
        check(out.status >= 200 && out.status <= 999);
        check(out.body.size() <= CoreAnswerReader::kBodyLimit);
    } else {
        check(at == size);  // it waits for more
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto* bytes = reinterpret_cast<const char*>(data);
    const auto n = static_cast<qsizetype>(size);
    const Outcome whole = feed(bytes, n, [] { return qsizetype(1) << 30; });
    const Outcome byByte = feed(bytes, n, [] { return qsizetype(1); });
    // Piece sizes from the input's own bytes, 1 to 256.
    size_t k = 0;
    const Outcome drawn = feed(bytes, n, [&] { return size == 0 ? qsizetype(1) : qsizetype(data[k++ % size]) + 1; });
    check(whole == byByte);
    check(whole == drawn);
    return 0;
}
