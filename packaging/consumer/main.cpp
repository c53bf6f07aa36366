// velmora-consumer STORE_URL PUBLIC_KEY: the embedding program (consumer.cpp). Exit code: 0 the
// service accepted the event, 1 it did not or it was not sent, 2 usage.

#include <cstdio>

extern "C" int velmora_consumer_run(const char* store_url, const char* public_key);

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velmora-consumer STORE_URL PUBLIC_KEY\n");
        return 2;
    }
    return velmora_consumer_run(argv[1], argv[2]);
}
