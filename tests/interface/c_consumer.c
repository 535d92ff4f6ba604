/* A C99 program of the kind that uses the library: it includes the public
 * header and links the shared library.  It checks the MD2 context layout
 * that the header fixes and a few digests, and prints "ok" on success. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <kdconf.h>

struct aligned_probe {
  char c;
  MD2_Context ctx;
};

static int failures;

static void expect(int cond, const char *what) {
  if (!cond) {
    printf("FAILED: %s\n", what);
    ++failures;
  }
}

static void digest_hex(const char *input, char out[33]) {
  MD2_Context ctx;
  unsigned char d[16];
  size_t i;
  MD2_Init(&ctx);
  MD2_Update(&ctx, input, (unsigned long)strlen(input));
  MD2_Final(d, &ctx);
  for (i = 0; i < 16; ++i) sprintf(out + 2 * i, "%02x", d[i]);
}

int main(void) {
  static const char *const vectors[][2] = {
      {"", "8350e5a3e24c153df2275c9f80692773"},
      {"abc", "da853b0d3f88d99b30283a69e6ded6bb"},
      {"message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
  };
  char hex[33];
  size_t i;

  expect(sizeof(MD2_Context) == 148, "sizeof(MD2_Context) == 148");
  expect(offsetof(struct aligned_probe, ctx) == 4, "MD2_Context has 4-byte alignment");
  expect(offsetof(MD2_Context, pending_count) == 0, "pending_count at 0");
  expect(offsetof(MD2_Context, pending) == 4, "pending at 4");
  expect(offsetof(MD2_Context, checksum) == 20, "checksum at 20");
  expect(offsetof(MD2_Context, state) == 84, "state at 84");
  expect(sizeof(((MD2_Context *)0)->pending) == 16, "pending is 16 bytes");
  expect(sizeof(((MD2_Context *)0)->checksum) == 64, "checksum is 16 words");

  for (i = 0; i < sizeof vectors / sizeof vectors[0]; ++i) {
    digest_hex(vectors[i][0], hex);
    expect(strcmp(hex, vectors[i][1]) == 0, vectors[i][1]);
  }
  expect(strcmp(MD2_options(), "md2(int)") == 0, "MD2_options");
  expect(MD2_version != NULL && strcmp(MD2_version, "MD2") == 0, "MD2_version");
  expect(xml_get_doc("/nonexistent/kdconf/interface.xml") == NULL, "xml_get_doc of a missing file");

  if (failures == 0) printf("ok\n");
  return failures == 0 ? 0 : 1;
}
