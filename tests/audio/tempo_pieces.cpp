#include "tempo_pieces.hpp"

#include <algorithm>
#include <cmath>

namespace tempo_test {

std::size_t output_of(const Piece& piece) {
  return static_cast<std::size_t>(std::llround(static_cast<double>(piece.source) / piece.speed));
}

skylume::PlanarAudio through_pieces(const skylume::PlanarAudio& recording, const std::vector<Piece>& pieces,
                                    const Fitter& fit) {
  const std::size_t length = recording[0].size();
  const auto cut = [&](std::size_t from, std::size_t to) {
    to = std::min(to, length);
    from = std::min(from, to);
    skylume::PlanarAudio part(2);
    for (std::size_t c = 0; c < 2; ++c)
      part[c].assign(recording[c].begin() + static_cast<std::ptrdiff_t>(from),
                     recording[c].begin() + static_cast<std::ptrdiff_t>(to));
    return part;
  };
  skylume::PlanarAudio out(2);
  std::size_t offset = 0;
  std::size_t clip_start = 0;
  for (const Piece& piece : pieces) {
    const std::size_t target = output_of(piece);
    const std::size_t context = static_cast<std::size_t>(skylume::segment_context_samples(piece.source, target));
    const std::size_t end = offset + piece.source;
    const skylume::PlanarAudio before = cut(offset - std::min(context, offset - clip_start), offset);
    const skylume::PlanarAudio slice = cut(offset, end);
    const skylume::PlanarAudio after = piece.clip_end ? skylume::PlanarAudio(2) : cut(end, end + context);
    const skylume::SliceSurroundings around{&before, &slice, &after};
    skylume::PlanarAudio fitted = fit ? fit(around, target) : skylume::fit_segment_in_context(around, target);
    for (std::size_t c = 0; c < 2; ++c) {
      fitted[c].resize(target, 0.0f);
      out[c].insert(out[c].end(), fitted[c].begin(), fitted[c].end());
    }
    offset = end;
    if (piece.clip_end) clip_start = end;
  }
  return out;
}

double output_place(const std::vector<Piece>& pieces, double p) {
  double in = 0.0, out = 0.0;
  for (const Piece& piece : pieces) {
    const double source = static_cast<double>(piece.source);
    const double target = static_cast<double>(output_of(piece));
    if (p < in + source) return out + (p - in) * target / source;
    in += source;
    out += target;
  }
  return out + (p - in);
}

}  // namespace tempo_test
