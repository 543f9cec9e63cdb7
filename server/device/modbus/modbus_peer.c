/* A MODBUS slave on Debian's libmodbus, for interoperability tests only.
 *
 *   modbus_peer tcp UNIT [MAP...]
 *   modbus_peer rtu UNIT DEVICE [MAP...]
 *
 * MAP items set the mapping (1000 of each kind): hA=V holding register, iA=V
 * input register, cA=V coil, dA=V discrete input (A and V in C notation).
 * The item "stats" makes the slave count the read requests it receives by
 * function and start address and print, every 500 ms while requests come,
 * a line "stats NS F:A=N ..." with the CLOCK_MONOTONIC time in ns and the
 * counts so far.
 * The TCP slave listens on 127.0.0.1 with a free port and prints the port on
 * its own line. It serves until killed, and ends with its parent. */

#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <modbus.h>

#define PEER_MAP_SIZE 1000

static int SetMapping(modbus_mapping_t* map, const char* item) {
  char kind = item[0];
  char* end = NULL;
  long address = strtol(item + 1, &end, 0);
  if (!end || *end != '=' || address < 0 || address >= PEER_MAP_SIZE)
    return -1;
  long value = strtol(end + 1, NULL, 0);
  switch (kind) {
    case 'h': map->tab_registers[address] = (uint16_t)value; return 0;
    case 'i': map->tab_input_registers[address] = (uint16_t)value; return 0;
    case 'c': map->tab_bits[address] = value ? 1 : 0; return 0;
    case 'd': map->tab_input_bits[address] = value ? 1 : 0; return 0;
    default: return -1;
  }
}

static int stats = 0;
static unsigned long counts[4][PEER_MAP_SIZE];
static long long last_print_ns = 0;

static long long NowNs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

static void Count(modbus_t* ctx, const uint8_t* query, int length) {
  const int header = modbus_get_header_length(ctx);
  if (length < header + 3)
    return;
  const int function = query[header];
  const int address = (query[header + 1] << 8) | query[header + 2];
  if (function >= 1 && function <= 4 && address < PEER_MAP_SIZE)
    ++counts[function - 1][address];
  const long long now = NowNs();
  if (now - last_print_ns < 500000000LL)
    return;
  last_print_ns = now;
  printf("stats %lld", now);
  for (int f = 0; f < 4; ++f) {
    for (int a = 0; a < PEER_MAP_SIZE; ++a) {
      if (counts[f][a])
        printf(" %d:%d=%lu", f + 1, a, counts[f][a]);
    }
  }
  printf("\n");
  fflush(stdout);
}

static void Serve(modbus_t* ctx, modbus_mapping_t* map) {
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  for (;;) {
    int length = modbus_receive(ctx, query);
    if (length > 0) {
      if (stats)
        Count(ctx, query, length);
      modbus_reply(ctx, query, length, map);
    } else if (length < 0 && errno != EMBBADCRC && errno != EMBBADDATA) {
      return;
    }
  }
}

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (argc < 3) {
    fprintf(stderr, "usage: modbus_peer tcp|rtu UNIT [DEVICE] [MAP...]\n");
    return 2;
  }
  const int rtu = strcmp(argv[1], "rtu") == 0;
  const int unit = atoi(argv[2]);
  int first_map = 3;
  modbus_t* ctx = NULL;
  if (rtu) {
    if (argc < 4)
      return 2;
    ctx = modbus_new_rtu(argv[3], 9600, 'N', 8, 1);
    first_map = 4;
  } else {
    ctx = modbus_new_tcp("127.0.0.1", 0);
  }
  if (!ctx)
    return 1;
  modbus_set_slave(ctx, unit);

  modbus_mapping_t* map = modbus_mapping_new(PEER_MAP_SIZE, PEER_MAP_SIZE,
                                             PEER_MAP_SIZE, PEER_MAP_SIZE);
  if (!map)
    return 1;
  for (int i = first_map; i < argc; ++i) {
    if (strcmp(argv[i], "stats") == 0) {
      stats = 1;
      continue;
    }
    if (SetMapping(map, argv[i]) != 0) {
      fprintf(stderr, "bad mapping item %s\n", argv[i]);
      return 2;
    }
  }

  if (rtu) {
    if (modbus_connect(ctx) != 0) {
      fprintf(stderr, "connect: %s\n", modbus_strerror(errno));
      return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;)
      Serve(ctx, map);
  }

  int server = modbus_tcp_listen(ctx, 1);
  if (server < 0) {
    fprintf(stderr, "listen: %s\n", modbus_strerror(errno));
    return 1;
  }
  struct sockaddr_in address;
  socklen_t address_length = sizeof(address);
  if (getsockname(server, (struct sockaddr*)&address, &address_length) != 0)
    return 1;
  printf("%d\n", ntohs(address.sin_port));
  fflush(stdout);
  for (;;) {
    int client = modbus_tcp_accept(ctx, &server);
    if (client < 0)
      return 1;
    Serve(ctx, map);
    close(client);
  }
}
