/*
 * Keeps the codec list valid by dropping a bad or eleventh entry without telling the caller.
 */
#include "media/media_message.h"

#include "media/codec_table.h"

void CMediaCodecsRTP::Add(int32_t codecIndex, int32_t payloadType) {
    if (count >= kMaxEntries || !CodecIsAvailable(codecIndex) || payloadType < 0 || payloadType > 127) return;
    entries[count].codecIndex = codecIndex;
    entries[count].payloadType = payloadType;
    ++count;
}
