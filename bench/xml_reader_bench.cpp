// Parse rate of the XML reader over a 1 MiB document of small elements,
// against a plain fread + memchr scan of the same bytes from the same kind
// of stream. Compare the two bytes_per_second figures of one run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/xml_reader.h"

namespace {

const std::string& document() {
    // Built once, on first use, so both benchmarks read the same bytes and the building cost is
    // not repeated per iteration.
    static const std::string doc = [] {
        std::string d = "<?xml version=\"1.0\"?>\n<record>\n";
        // One block is 113 bytes and five elements, with an entity, an exponent and a hexadecimal
        // number among them. It takes 9280 blocks to reach 1 MiB, so the document holds 46400
        // small elements.
        const char* items =
            "  <count>12345</count>\n  <name>job &amp; name</name>\n"
            "  <rate>1.5e3</rate>\n  <flag>1</flag>\n  <size>0x1000</size>\n";
        while (d.size() < (1u << 20)) d += items;
        d += "</record>\n";
        return d;
    }();
    return doc;
}

FILE* open_document() {
    const std::string& d = document();
    // The stream reads straight from the static string, which outlives it; mode "r" means the
    // cast-away const is never written through.
    return fmemopen((void*)d.data(), d.size(), "r");
}

void BM_XmlReaderTypedReaders(benchmark::State& state) {
    long long elements = 0;
    for (auto _ : state) {
        FILE* f = open_document();
        TEXT_STREAM stream;
        stream.init_file(f);
        XML_READER xml;
        xml.init(&stream);
        if (!xml.read_root("record")) state.SkipWithError("root not read");
        int count = 0;
        char name[64];
        double rate = 0;
        bool flag = false;
        unsigned long long size = 0;
        while (!xml.get_tag()) {
            if (xml.match_tag("/record")) break;
            // The readers are tried in document order and the first match ends the chain, so a
            // count costs one test and a size five.
            if (xml.read_int("count", count) || xml.read_str("name", name, sizeof name) ||
                xml.read_double("rate", rate) || xml.read_bool("flag", flag) ||
                xml.read_ulonglong("size", size)) {
                elements++;
            }
        }
        // Using every parsed value keeps the optimizer from dropping the conversions.
        benchmark::DoNotOptimize(count + rate + flag + size + name[0]);
        fclose(f);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)document().size());
    // kAvgIterations divides the total by the iterations, giving elements per document.
    state.counters["elements"] =
        benchmark::Counter((double)elements, benchmark::Counter::kAvgIterations);
}

void BM_BaselineFreadMemchr(benchmark::State& state) {
    std::vector<char> buf(64 * 1024);
    for (auto _ : state) {
        FILE* f = open_document();
        long long brackets = 0;
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) {
            const char* p = buf.data();
            const char* end = p + n;
            // After a hit on the last byte p equals end, and memchr over zero bytes returns null,
            // which ends the scan of this chunk.
            while ((p = (const char*)memchr(p, '<', (size_t)(end - p))) != nullptr) {
                brackets++;
                p++;
            }
        }
        benchmark::DoNotOptimize(brackets);
        fclose(f);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)document().size());
}

}  // namespace

BENCHMARK(BM_XmlReaderTypedReaders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineFreadMemchr)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
