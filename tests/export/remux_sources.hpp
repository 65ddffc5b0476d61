#pragma once
// Recordings made the way users make them, for the remux tests: a stream-copied cut of an MP4, an
// MPEG-TS whose stamps wrap, and a VP9 + Opus WebM with its H.264 + AAC twin. Made with ffmpeg
// once per build tree (media_fixtures.hpp).

#include <filesystem>
#include <string>

#include "media_fixtures.hpp"

namespace export_test {

// `seconds` of a 3 kHz click of 10 ms at every whole second.
inline std::string clicks_every_second(int seconds = 4) {
  return "aevalsrc='0.8*sin(2*PI*3000*t)*lt(mod(t,1),0.01)':s=48000:d=" + std::to_string(seconds);
}

// 120 numbered frames at 30 fps (numbered_recording) with the clicks, cut with
// `ffmpeg -ss 1.5 -i in.mp4 -c copy`: the cut starts at the key frame before frame 45, and an edit
// list hides the frames before it (and the sound before 1.5 s), which a player decodes without
// showing.
// `rate`: 30, or 10 for 60 frames stamped 0.1 s apart.
inline std::filesystem::path trimmed_mp4(int rate = 30) {
  const std::filesystem::path whole =
      rate == 30 ? numbered_recording("trim_source", 120, "N/30", "mp4", clicks_every_second())
                 : numbered_recording("trim_source_10", 60, "N/10", "mp4", clicks_every_second(6));
  return cached_media("trimmed_" + std::to_string(rate), "mp4", {"-ss", "1.5", "-i", whole.string(), "-c", "copy"});
}

// 90 numbered frames at 30 fps with AAC sound in MPEG-TS, stamped from 95442.5 s: the 33-bit
// 90 kHz stamps wrap to 0 at 95443.717688 s, 1.22 s in.
inline std::filesystem::path wrapping_ts() {
  return cached_media(
      "wrapping", "ts",
      {"-f", "lavfi", "-i",
       "color=c=black:s=320x180:r=30,trim=end_frame=90,format=yuv420p,geq=lum='if(lt(Y,H/3),16+25*floor(N/64),"
       "if(lt(Y,2*H/3),16+25*mod(floor(N/8),8),16+25*mod(N,8)))':cb=128:cr=128",
       "-f", "lavfi", "-i", clicks_every_second(), "-t", "3", "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p",
       "-c:a", "aac", "-output_ts_offset", "95442.5", "-mpegts_copyts", "1"});
}

// 4 s at 30 fps: a white frame and a click at the same instant every second, black between.
// `webm`: VP9 + Opus as a browser records; otherwise its twin in H.264 + AAC in MP4.
// A browser stamps each Opus block at the sound it plays and writes the codec delay beside it, so
// that a reader takes the delay off the block and the decoder's pre-skip lands the first sample
// at the block's time. FFmpeg's WebM writer stamps the blocks a codec delay early instead (its
// files read with their sound 7 ms before their picture), so the sound is made 6.5 ms late here:
// the file then reads as a browser's, sound and picture from 0.
inline std::filesystem::path flash_click_recording(bool webm) {
  const std::string picture =
      "color=c=black:s=320x180:r=30:d=4,format=yuv420p,geq=lum='if(eq(mod(N,30),0),235,16)':cb=128:cr=128";
  if (webm) {
    return cached_media("flash_click_vp9_opus", "webm",
                        {"-f", "lavfi", "-i", picture, "-itsoffset", "0.0065", "-f", "lavfi", "-i", clicks_every_second(), "-c:v", "libvpx-vp9",
                         "-deadline", "realtime", "-cpu-used", "8", "-pix_fmt", "yuv420p", "-c:a", "libopus"});
  }
  return cached_media("flash_click_h264_aac", "mp4",
                      {"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", clicks_every_second(), "-c:v", "libx264",
                       "-qp", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k"});
}

// Two MPEG-TS captures of 30 numbered frames (1 s at 30 fps) with a click every half second from
// their start, joined as `cat a.ts b.ts` joins them: the clock jumps back at the join, where the
// second capture's starts again from the first's (1.4 s).
inline std::filesystem::path joined_captures() {
  const std::filesystem::path part = late_start_copy(numbered_recording(
      "joined_part", 30, "N/30", "mp4", "aevalsrc='0.8*sin(2*PI*3000*t)*lt(mod(t,0.5),0.01)':s=48000:d=1"));
  const std::string bytes = read_bytes(part);
  return cached_text(part.stem().string() + "_twice.ts", bytes + bytes);
}

// 90 numbered frames of H.264 with B-frames starting 10 s after the sound (13 s of it) in Matroska,
// as `ffmpeg -itsoffset 10 -i video.mp4 -i sound ... -c:v copy` writes them.
inline std::filesystem::path late_video_mkv() {
  const std::filesystem::path video = cached_media(
      "bframes", "mp4",
      {"-f", "lavfi", "-i", numbered_pictures(90), "-c:v", "libx264", "-crf", "8", "-bf", "2", "-pix_fmt", "yuv420p"});
  return cached_media("late_video", "mkv",
                      {"-itsoffset", "10", "-i", video.string(), "-f", "lavfi", "-i", "sine=d=13", "-map", "0:v",
                       "-map", "1:a", "-c:v", "copy", "-c:a", "aac"});
}

// 150 numbered frames at 30 fps, a key frame every 30, with sound, cut with
// `ffmpeg -ss 2.3 -i in.mp4 -c copy -avoid_negative_ts disabled` into Matroska: the frames 60-68
// of the key frame's group are kept before 0, for decoding, and read without a time; frame 69 is
// the first at 0.
inline std::filesystem::path negative_stamps_mkv() {
  const std::filesystem::path whole =
      cached_media("keyint30", "mp4",
                   {"-f", "lavfi", "-i", numbered_pictures(150), "-f", "lavfi", "-i", clicks_every_second(5), "-c:v",
                    "libx264", "-qp", "0", "-g", "30", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac"});
  return cached_media("negative_stamps", "mkv",
                      {"-ss", "2.3", "-i", whole.string(), "-c", "copy", "-avoid_negative_ts", "disabled"});
}

}  // namespace export_test
