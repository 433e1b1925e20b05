// SPDX-License-Identifier: MIT
// Files told apart by what they hold: a 64-bit checksum of a file's content
// (the first 64 bits of its SHA-256) with its size proves that a file is the new
// file a run made; the device and inode alone prove nothing once the file
// system is mounted again under another device number, or once a file is
// replaced by a copy. Used by the journalled moves of the outputs; also the
// size and SHA-256 of a whole file for the run record. Every file is read
// through the `Env` the caller hands in.
#pragma once

#include <cstdint>
#include <string>

#include "env.h"

namespace torve {

/// What a regular file holds, as its size and checksum; false (errno set)
/// when `path` is not a regular file that can be read. Opened without
/// following a link and without blocking, so a pipe put in its place is
/// refused rather than waited on.
bool file_content(const std::string& path, uint64_t& size, uint64_t& sum, const Env& env);

/// The checksum file_content gives a file whose SHA-256 is `sha256_hex`
/// (64 hexadecimal digits): its first 64 bits.
uint64_t checksum_of_sha256(const std::string& sha256_hex);

/// Whether two regular files hold the same bytes.
bool same_content(const std::string& a, const std::string& b, const Env& env);

/// The file at `path`, read to its end: its size and SHA-256 in hexadecimal.
/// False, with errno set, when it cannot be opened or read.
bool file_sha256(const std::string& path, int64_t& bytes, std::string& hex, const Env& env);

}  // namespace torve
