#include "client_side_crypto/vault_manifest.h"
#include "test_vectors.h"

#include <gtest/gtest.h>

#include <limits>

namespace zorvan::client_side_crypto {
namespace {

using test::expect_failures;
using test::Thrown;
using test::unhex;
using test::unhex_array;

constexpr uint64_t kChunk = kVaultManifestChunkSizeBytes;

VaultManifestV1 manifest_of(const Bytes16& object_id, const std::vector<uint64_t>& chunk_plaintext_sizes) {
    VaultManifestV1 m;
    m.object_id = object_id;
    for (std::size_t i = 0; i < chunk_plaintext_sizes.size(); ++i) {
        m.chunks.push_back({i, chunk_plaintext_sizes[i], chunk_plaintext_sizes[i] + 16});
        m.plaintext_size += chunk_plaintext_sizes[i];
        m.ciphertext_size += chunk_plaintext_sizes[i] + 16;
    }
    return m;
}

std::unique_ptr<VaultManifestMac> begin_for(const Bytes32& key, const VaultManifestV1& m) {
    return begin_vault_manifest_mac(key, m.object_id, m.plaintext_size, m.ciphertext_size, m.chunk_size,
                                    m.chunks.size());
}

TEST(VaultManifest, TagAndEncodingMatchAnIndependentRecomputation) {
    const QJsonObject vectors = test::load_vectors("primitive_vectors.json")["vault_manifest"].toObject();
    const auto file_key = unhex_array<32>(vectors["file_key"]);
    const QJsonArray cases = vectors["cases"].toArray();
    ASSERT_FALSE(cases.isEmpty());
    for (const QJsonValue& value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(test::text(c["name"]));
        std::vector<uint64_t> sizes;
        for (const QJsonValue& s : c["chunk_plaintext_sizes"].toArray()) sizes.push_back(test::number(s));
        const VaultManifestV1 m = manifest_of(unhex_array<16>(c["object_id"]), sizes);
        ASSERT_EQ(m.plaintext_size, test::number(c["plaintext_size"]));
        ASSERT_EQ(m.ciphertext_size, test::number(c["ciphertext_size"]));
        const auto tag = unhex_array<32>(c["tag"]);

        EXPECT_EQ(encode_vault_manifest_v1(m), unhex(c["encoded"]));
        EXPECT_EQ(vault_manifest_v1_tag(file_key, m), tag);
        EXPECT_TRUE(verify_vault_manifest_v1_tag(file_key, m, tag));
        Bytes32 wrong = tag;
        wrong[31] ^= 1;
        EXPECT_FALSE(verify_vault_manifest_v1_tag(file_key, m, wrong));

        // The full chunk followed by an empty one is a valid list for the one-shot form, but
        // its count does not follow from the plaintext size, so the streaming form refuses it.
        if (test::text(c["name"]) == "full chunk then an empty chunk") {
            expect_failures({{"streaming begin", [&] { begin_for(file_key, m); }, Thrown::InvalidArgument,
                              "v1 streaming manifest totals are invalid"}});
            continue;
        }
        auto state = begin_for(file_key, m);
        for (const VaultManifestChunk& chunk : m.chunks) add_vault_manifest_block(state.get(), chunk);
        EXPECT_TRUE(finish_vault_manifest_mac(state.get(), tag));

        auto mismatch = begin_for(file_key, m);
        for (const VaultManifestChunk& chunk : m.chunks) add_vault_manifest_block(mismatch.get(), chunk);
        EXPECT_FALSE(finish_vault_manifest_mac(mismatch.get(), wrong));
    }
}

TEST(VaultManifest, EveryFieldChangesTheTag) {
    const Bytes32 key = {3};
    const VaultManifestV1 base = manifest_of({1, 2, 3}, {kChunk, kChunk, 5});
    const Bytes32 base_tag = vault_manifest_v1_tag(key, base);
    struct Case {
        const char* name;
        std::function<Bytes32()> tag;
    };
    const std::vector<Case> cases = {
        {"other file key", [&] { return vault_manifest_v1_tag(Bytes32{4}, base); }},
        {"object id byte 0", [&] { auto m = base; m.object_id[0] ^= 1; return vault_manifest_v1_tag(key, m); }},
        {"object id byte 15", [&] { auto m = base; m.object_id[15] ^= 0x80; return vault_manifest_v1_tag(key, m); }},
        {"last chunk size", [&] { return vault_manifest_v1_tag(key, manifest_of(base.object_id, {kChunk, kChunk, 6})); }},
        {"chunk count", [&] { return vault_manifest_v1_tag(key, manifest_of(base.object_id, {kChunk, kChunk, kChunk, 5})); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(c.tag(), base_tag);
    }
}

TEST(VaultManifest, EncodingRefusesInvalidLayouts) {
    const Bytes32 key = {9};
    auto with = [](std::function<void(VaultManifestV1&)> change) {
        VaultManifestV1 m = manifest_of({}, {kChunk, kChunk, 100});
        change(m);
        return m;
    };
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const std::vector<std::pair<std::string, VaultManifestV1>> refused = {
        {"v1 manifest chunk size must be the format-fixed production chunk size", with([](auto& m) { m.chunk_size = kChunk - 1; })},
        {"v1 manifest chunk size must be the format-fixed production chunk size", with([](auto& m) { m.chunk_size = 2 * kChunk; })},
        {"v1 manifest must contain the empty-file authentication block or at least one data block",
         with([](auto& m) { m.chunks.clear(); m.plaintext_size = 0; m.ciphertext_size = 0; })},
        {"v1 manifest chunk indexes must be contiguous and ordered from zero", with([](auto& m) { m.chunks[1].index = 2; })},
        {"v1 manifest chunk indexes must be contiguous and ordered from zero", with([](auto& m) { m.chunks[0].index = 1; })},
        {"v1 manifest chunk ciphertext size must equal plaintext size plus the GCM tag",
         with([](auto& m) { m.chunks[2].ciphertext_size = 100; })},
        {"v1 manifest chunk ciphertext size must equal plaintext size plus the GCM tag",
         with([](auto& m) { m.chunks[2].ciphertext_size = 15; m.chunks[2].plaintext_size = max; })},
        {"v1 manifest chunk plaintext size exceeds the fixed chunk size",
         with([](auto& m) { m.chunks[2] = {2, kChunk + 1, kChunk + 17}; })},
        {"v1 manifest contains a non-final short chunk", with([](auto& m) { m.chunks[1] = {1, 100, 116}; })},
        {"v1 manifest totals do not match its chunk layout", with([](auto& m) { m.plaintext_size += 1; })},
        {"v1 manifest totals do not match its chunk layout", with([](auto& m) { m.ciphertext_size -= 1; })},
    };
    std::vector<test::FailureCase> cases;
    for (const auto& [message, manifest] : refused) {
        cases.push_back({message + " (encode)", [m = manifest] { encode_vault_manifest_v1(m); }, Thrown::InvalidArgument, message});
        cases.push_back({message + " (tag)", [m = manifest, key] { vault_manifest_v1_tag(key, m); }, Thrown::InvalidArgument, message});
    }
    Bytes out;
    cases.push_back({"string longer than 65535 bytes", [&] { append_manifest_string(out, std::string(65536, 'x')); },
                     Thrown::InvalidArgument, "manifest string exceeds the uint16 length limit"});
    expect_failures(cases);

    append_manifest_string(out, std::string(65535, 'y'));
    EXPECT_EQ(out.size(), 65537u);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xFF);
}

TEST(VaultManifest, StreamingFormRefusesBadLayoutsBlocksAndOrder) {
    const Bytes32 key = {5};
    const Bytes16 oid = {6};
    const std::string layout = "v1 streaming manifest layout is invalid";
    const std::string totals = "v1 streaming manifest totals are invalid";
    const std::string block = "v1 streaming manifest block is invalid";
    const std::string incomplete = "v1 streaming manifest is incomplete";

    auto two_chunks = [&] { return begin_vault_manifest_mac(key, oid, kChunk + 1, kChunk + 33, kChunk, 2); };
    auto finished = [&] {
        auto s = begin_vault_manifest_mac(key, oid, 0, 16, kChunk, 1);
        add_vault_manifest_block(s.get(), {0, 0, 16});
        finish_vault_manifest_mac(s.get(), Bytes32{});
        return s;
    };
    expect_failures({
        {"chunk size 33554431", [&] { begin_vault_manifest_mac(key, oid, 10, 26, kChunk - 1, 1); }, Thrown::InvalidArgument, layout},
        {"chunk size 67108864", [&] { begin_vault_manifest_mac(key, oid, 10, 26, 2 * kChunk, 1); }, Thrown::InvalidArgument, layout},
        {"chunk count 0", [&] { begin_vault_manifest_mac(key, oid, 0, 0, kChunk, 0); }, Thrown::InvalidArgument, layout},
        {"chunk count 2^32", [&] { begin_vault_manifest_mac(key, oid, 0, 16, kChunk, 4294967296ull); }, Thrown::InvalidArgument, layout},
        {"empty file with two chunks", [&] { begin_vault_manifest_mac(key, oid, 0, 32, kChunk, 2); }, Thrown::InvalidArgument, totals},
        {"three chunks for 33554433 bytes", [&] { begin_vault_manifest_mac(key, oid, kChunk + 1, kChunk + 49, kChunk, 3); },
         Thrown::InvalidArgument, totals},
        {"one chunk for 33554433 bytes", [&] { begin_vault_manifest_mac(key, oid, kChunk + 1, kChunk + 17, kChunk, 1); },
         Thrown::InvalidArgument, totals},
        {"ciphertext size without the tags", [&] { begin_vault_manifest_mac(key, oid, 10, 10, kChunk, 1); }, Thrown::InvalidArgument, totals},
        {"a size needing more than 2^32 - 1 chunks", [&] {
             const uint64_t size = std::numeric_limits<uint64_t>::max() - 8;
             begin_vault_manifest_mac(key, oid, size, size, kChunk, (size - 1) / kChunk + 1);
         }, Thrown::InvalidArgument, layout},
        {"chunks 0 then 2", [&] { auto s = two_chunks(); add_vault_manifest_block(s.get(), {0, kChunk, kChunk + 16});
                                  add_vault_manifest_block(s.get(), {2, 1, 17}); }, Thrown::InvalidArgument, block},
        {"short chunk before the last", [&] { auto s = two_chunks(); add_vault_manifest_block(s.get(), {0, 1, 17}); },
         Thrown::InvalidArgument, block},
        {"chunk above the chunk size", [&] { auto s = two_chunks(); add_vault_manifest_block(s.get(), {0, kChunk + 1, kChunk + 17}); },
         Thrown::InvalidArgument, block},
        {"ciphertext size not plaintext + 16", [&] { auto s = two_chunks(); add_vault_manifest_block(s.get(), {0, kChunk, kChunk}); },
         Thrown::InvalidArgument, block},
        {"more chunks than declared", [&] { auto s = two_chunks(); add_vault_manifest_block(s.get(), {0, kChunk, kChunk + 16});
                                            add_vault_manifest_block(s.get(), {1, 1, 17});
                                            add_vault_manifest_block(s.get(), {2, 1, 17}); }, Thrown::InvalidArgument, block},
        {"no state", [&] { add_vault_manifest_block(nullptr, {0, 0, 16}); }, Thrown::InvalidArgument, block},
        {"chunk after finish", [&] { auto s = finished(); add_vault_manifest_block(s.get(), {1, 0, 16}); }, Thrown::InvalidArgument, block},
        {"finish after some chunks", [&] { auto s = two_chunks(); add_vault_manifest_block(s.get(), {0, kChunk, kChunk + 16});
                                           finish_vault_manifest_mac(s.get(), Bytes32{}); }, Thrown::InvalidArgument, incomplete},
        {"finish twice", [&] { auto s = finished(); finish_vault_manifest_mac(s.get(), Bytes32{}); }, Thrown::InvalidArgument, incomplete},
        {"finish without state", [&] { finish_vault_manifest_mac(nullptr, Bytes32{}); }, Thrown::InvalidArgument, incomplete},
        {"empty file finished without its chunk", [&] { auto s = begin_vault_manifest_mac(key, oid, 0, 16, kChunk, 1);
                                                         finish_vault_manifest_mac(s.get(), Bytes32{}); },
         Thrown::InvalidArgument, incomplete},
    });
}

TEST(VaultManifest, RejectedBlockLeavesTheStreamingStateUnchanged) {
    const Bytes32 key = {7};
    const VaultManifestV1 m = manifest_of({8}, {kChunk, 1});
    const Bytes32 tag = vault_manifest_v1_tag(key, m);
    auto state = begin_for(key, m);
    add_vault_manifest_block(state.get(), m.chunks[0]);
    EXPECT_THROW(add_vault_manifest_block(state.get(), {1, 1, 18}), std::invalid_argument);
    EXPECT_THROW(add_vault_manifest_block(state.get(), {0, kChunk, kChunk + 16}), std::invalid_argument);
    EXPECT_EQ(state->chunks_seen, 1u);
    EXPECT_EQ(state->plaintext_seen, kChunk);
    add_vault_manifest_block(state.get(), m.chunks[1]);
    EXPECT_TRUE(finish_vault_manifest_mac(state.get(), tag));
    EXPECT_TRUE(state->finished);
}

}  // namespace
}  // namespace zorvan::client_side_crypto
