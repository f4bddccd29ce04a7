#include "services/common/transcript_sink.h"

namespace orvalis {

void to_json(json& j, const TranscriptSegment& s) {
  j = json{{"text", s.text}, {"start", s.start}, {"end", s.end}, {"completed", s.completed}};
}

}  // namespace orvalis
