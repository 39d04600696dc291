#pragma once

// The desktop's release manifest and the signature check of what it names.
// A manifest lists, per platform key ("<os>-<arch>" as this build names
// them), the asset to download with its minisign signature location, size
// and SHA-256. Every downloaded asset must pass Verify, with its complete
// bytes as the message, before it is used.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"

namespace tw::update {

struct Asset {
  std::string url;
  std::string sig;
  int64_t size = 0;
  std::string sha256;
  std::string install_layout;
};
TW_JSON_RECORD(Asset, TW_JSON_FIELD(url, "url"), TW_JSON_FIELD(sig, "sig"), TW_JSON_FIELD(size, "size"),
               TW_JSON_FIELD(sha256, "sha256"), TW_JSON_FIELD(install_layout, "install_layout"));

struct Manifest {
  std::string artifact_naming;
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string download_page;
  std::string release_notes_url;
  std::map<std::string, Asset> platforms;
  std::map<std::string, Asset> native_packages;
  std::map<std::string, Asset> downloads;

  // The entries under CurrentPlatform(), exactly (no fallback).
  std::pair<Asset, bool> GetAsset() const;
  std::pair<Asset, bool> NativePackage() const;
};
TW_JSON_RECORD(Manifest, TW_JSON_FIELD(artifact_naming, "artifact_naming"), TW_JSON_FIELD(version, "version"),
               TW_JSON_FIELD(notes, "notes"), TW_JSON_FIELD(pub_date, "pub_date"),
               TW_JSON_FIELD(download_page, "download_page"), TW_JSON_FIELD(release_notes_url, "release_notes_url"),
               TW_JSON_FIELD(platforms, "platforms"),
               TW_JSON_FIELD(native_packages, "native_packages", json::OmitEmpty),
               TW_JSON_FIELD(downloads, "downloads", json::OmitEmpty));

std::string PlatformKey(std::string_view os, std::string_view arch);
// This build's key: "linux-amd64" here.
std::string CurrentPlatform();

// The built-in release key (a build setting).
extern const char* const kPublicKey;

// Verifies a minisign signature (the text of a .minisig file) of message
// with the built-in key: "update: parse public key: %w" when that key is
// not a minisign public key, "update: signature verification failed" for
// anything else that is wrong.
Error Verify(std::string_view message, std::string_view signature);
Error verifyWith(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace tw::update
