/*
 * Hands the reports sink to the base and records the rest.
 */
#include "media/call_pool_rtp.h"

CCallPoolRTP::CCallPoolRTP(CMediaReportsRTP* reports, int32_t id, bool deferred)
    : CCallRTP(reports), id_(id), deferred_(deferred) {}

CCallPoolRTP::~CCallPoolRTP() = default;
