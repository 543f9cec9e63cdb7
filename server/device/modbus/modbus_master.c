/* A MODBUS master on Debian's libmodbus, for interoperability tests only.
 *
 *   modbus_master tcp HOST PORT
 *   modbus_master rtu DEVICE
 *
 * Reads one command a line from stdin and answers each with one line on
 * stdout: "ok" and the values read, or "error " and libmodbus's text.
 *
 *   connect            (re)connects: the master of a closed connection
 *   unit N             the unit of the next requests
 *   timeout MS         the response time-out
 *   rc|rd|rh|ri A N    reads N coils, discrete inputs, holding or input
 *                      registers from A (FC 1, 2, 3, 4)
 *   wc A V             writes coil A (FC 5)
 *   wh A V...          writes holding registers from A (FC 16)
 *
 * Numbers are in C notation. It ends at the end of its input, and with its
 * parent. */

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>

#include <modbus.h>

#define MASTER_MAX_VALUES 2000

static void PrintError(void) {
  printf("error %s\n", modbus_strerror(errno));
}

static void PrintBits(int count, const uint8_t* bits) {
  if (count < 0) {
    PrintError();
    return;
  }
  printf("ok");
  for (int i = 0; i < count; ++i)
    printf(" %d", bits[i]);
  printf("\n");
}

static void PrintRegisters(int count, const uint16_t* registers) {
  if (count < 0) {
    PrintError();
    return;
  }
  printf("ok");
  for (int i = 0; i < count; ++i)
    printf(" %u", registers[i]);
  printf("\n");
}

static void PrintStatus(int result) {
  if (result < 0)
    PrintError();
  else
    printf("ok\n");
}

static void Run(modbus_t* ctx, char* line) {
  static uint8_t bits[MASTER_MAX_VALUES];
  static uint16_t registers[MASTER_MAX_VALUES];
  char* save = NULL;
  const char* command = strtok_r(line, " \t\r\n", &save);
  if (!command)
    return;
  long args[MASTER_MAX_VALUES];
  int arg_count = 0;
  for (char* word = strtok_r(NULL, " \t\r\n", &save);
       word && arg_count < MASTER_MAX_VALUES;
       word = strtok_r(NULL, " \t\r\n", &save)) {
    args[arg_count++] = strtol(word, NULL, 0);
  }
  const int a = arg_count > 0 ? (int)args[0] : 0;
  const int n = arg_count > 1 ? (int)args[1] : 0;
  const int reads = n >= 0 && n <= MASTER_MAX_VALUES;

  if (strcmp(command, "connect") == 0) {
    modbus_close(ctx);
    PrintStatus(modbus_connect(ctx));
  } else if (strcmp(command, "unit") == 0) {
    PrintStatus(modbus_set_slave(ctx, a));
  } else if (strcmp(command, "timeout") == 0) {
    PrintStatus(modbus_set_response_timeout(ctx, a / 1000,
                                            (a % 1000) * 1000));
  } else if (strcmp(command, "rc") == 0 && reads) {
    PrintBits(modbus_read_bits(ctx, a, n, bits), bits);
  } else if (strcmp(command, "rd") == 0 && reads) {
    PrintBits(modbus_read_input_bits(ctx, a, n, bits), bits);
  } else if (strcmp(command, "rh") == 0 && reads) {
    PrintRegisters(modbus_read_registers(ctx, a, n, registers), registers);
  } else if (strcmp(command, "ri") == 0 && reads) {
    PrintRegisters(modbus_read_input_registers(ctx, a, n, registers),
                   registers);
  } else if (strcmp(command, "wc") == 0) {
    PrintStatus(modbus_write_bit(ctx, a, n ? TRUE : FALSE));
  } else if (strcmp(command, "wh") == 0 && arg_count > 1) {
    for (int i = 1; i < arg_count; ++i)
      registers[i - 1] = (uint16_t)args[i];
    PrintStatus(modbus_write_registers(ctx, a, arg_count - 1, registers));
  } else {
    printf("error unknown command\n");
  }
}

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  modbus_t* ctx = NULL;
  if (argc == 4 && strcmp(argv[1], "tcp") == 0)
    ctx = modbus_new_tcp(argv[2], atoi(argv[3]));
  else if (argc == 3 && strcmp(argv[1], "rtu") == 0)
    ctx = modbus_new_rtu(argv[2], 9600, 'N', 8, 1);
  if (!ctx) {
    fprintf(stderr, "usage: modbus_master tcp HOST PORT | rtu DEVICE\n");
    return 2;
  }
  char line[8192];
  while (fgets(line, sizeof(line), stdin)) {
    Run(ctx, line);
    fflush(stdout);
  }
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}
