/* A MODBUS slave on Debian's libmodbus, for interoperability tests only.
 *
 *   modbus_peer tcp UNIT [MAP...]
 *   modbus_peer rtu UNIT DEVICE [MAP...]
 *
 * MAP items set the mapping (100 of each kind): hA=V holding register, iA=V
 * input register, cA=V coil, dA=V discrete input (A and V in C notation).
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
#include <unistd.h>

#include <modbus.h>

#define PEER_MAP_SIZE 100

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

static void Serve(modbus_t* ctx, modbus_mapping_t* map) {
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  for (;;) {
    int length = modbus_receive(ctx, query);
    if (length > 0) {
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
