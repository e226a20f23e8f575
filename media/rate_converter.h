// The per-stream matrix of sample-rate converters over rate codes 0..4.
#pragma once

#include <cstdint>
#include <memory>

#include "media/resampler.h"

namespace KezWebRTC {

// Row = source rate code, column = target rate code. The matrix, each row and each
// converter are made on first need and kept for the owner's lifetime, so consecutive frames
// of one stream convert without seams. Every stream owner has its own matrix.
class CKezConvertCOMM {
  public:
    CKezConvertCOMM() = default;
    virtual ~CKezConvertCOMM();
    CKezConvertCOMM(const CKezConvertCOMM&) = delete;
    CKezConvertCOMM& operator=(const CKezConvertCOMM&) = delete;

    // Converts inputBytes of PCM from one rate code to another; out must hold
    // ConvertSampleCount(inputBytes, source, target) bytes. Returns the bytes written: a copy
    // when the codes are equal, 0 for a code outside 0..4.
    int32_t ConvertRate(int32_t sourceCode, int32_t targetCode, const int16_t* input, int32_t inputBytes,
                        int16_t* out);

    // The converter of a pair, or null when none was made yet.
    const CResamplerPCM* Converter(int32_t sourceCode, int32_t targetCode) const;

  private:
    struct Row {
        std::unique_ptr<CResamplerPCM> column[5];
    };
    std::unique_ptr<std::unique_ptr<Row>[]> matrix_;
};

}  // namespace KezWebRTC
