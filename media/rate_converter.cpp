/*
 * Converts PCM between rate codes, keeping one resampler per source and target pair so that its
 * filter history carries over from block to block. ConvertRate fills the matrix lazily, and
 * Converter looks into it without creating anything.
 */
#include "media/rate_converter.h"

#include <cstring>

#include "media/codec_table.h"

namespace KezWebRTC {

namespace {
bool ValidCode(int32_t c) {
    return c >= 0 && c < kRateCount;
}
}  // namespace

CKezConvertCOMM::~CKezConvertCOMM() = default;

int32_t CKezConvertCOMM::ConvertRate(int32_t sourceCode, int32_t targetCode, const int16_t* input,
                                     int32_t inputBytes, int16_t* out) {
    if (!ValidCode(sourceCode) || !ValidCode(targetCode) || inputBytes <= 0) return 0;
    // Equal codes make no converter, so Converter stays null for them. The copy needs input and
    // out not to overlap.
    if (sourceCode == targetCode) {
        std::memcpy(out, input, static_cast<size_t>(inputBytes));
        return inputBytes;
    }
    if (!matrix_) matrix_ = std::make_unique<std::unique_ptr<Row>[]>(kRateCount);
    std::unique_ptr<Row>& row = matrix_[sourceCode];
    if (!row) row = std::make_unique<Row>();
    std::unique_ptr<CResamplerPCM>& converter = row->column[targetCode];
    if (!converter) {
        auto made = std::make_unique<CResamplerPCM>();
        if (!made->SetRates(RateFromRateCode(sourceCode), RateFromRateCode(targetCode))) return 0;
        // Stored after SetRates succeeds, so a refused pair leaves its place empty and is tried
        // again.
        converter = std::move(made);
    }
    return converter->Resample(input, inputBytes, out);
}

const CResamplerPCM* CKezConvertCOMM::Converter(int32_t sourceCode, int32_t targetCode) const {
    if (!matrix_ || !ValidCode(sourceCode) || !ValidCode(targetCode) || !matrix_[sourceCode]) return nullptr;
    return matrix_[sourceCode]->column[targetCode].get();
}

}  // namespace KezWebRTC
