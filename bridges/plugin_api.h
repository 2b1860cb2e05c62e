/* The plug-in library interface: the contract between the gateway and a driver library that
 * it loads into one of five fixed slots.
 *
 * Place and name: the library of slot k lies in the folder "plg" below the program folder,
 * named "plg_" + the slot's name + ".so" ("plg/plg_universal.so" for slot 4). A tag of the
 * project belongs to plug-in tag i of slot k when its source kind is 200 + k, its AppName is
 * the device name and its TopicName the tag name that the plug-in gives for i.
 *
 * Calls: every function below is exported under its name (with the leading underscore),
 * uses the C calling convention and returns a 32-bit integer. Texts are zero-terminated
 * UTF-16; a text the plug-in hands back goes into a buffer the gateway lends: the gateway
 * passes the address of a pointer to a zero-filled buffer of 8 MiB, the plug-in copies a
 * zero-terminated text into it and leaves the pointer as it is. Date-times are days since
 * 1899-12-30 as a double, local time. A quality of 0 is bad, any other good. Data type
 * codes: 0 and 5 carry the integer value (ival), 10 the double value (fval).
 *
 * Order, for one slot: load; _SetApplicationExeName (slot 4 only); _Initdll;
 * _GetVersionAndComment; _LoadConfigFromStr (when the slot has a configuration text). Then on
 * the slot's thread, 500 ms later: _PrapareTagsBeforeStartPolling; _GetNameTagByNumber for
 * every tag 0..count-1; _RegisterCallbackNewValuePlg; _StartPolling (a result above 0 is an
 * error code); _WorkTimer and _GetValByNumber for every tag; then _WorkTimer every pass (a
 * pass sleeps 2 ms) and, after a manual-read request, _GetValByNumber for every tag. The
 * value callback may be called at any time from any thread of the plug-in (or from inside
 * _WorkTimer). _WriteToTag comes from the threads that execute commands, _StartSaveLog and
 * _StopSaveLog from the web server's threads, concurrently with the slot's thread. At the
 * stop the gateway calls _StopPolling (when exported) and calls back nothing more; values
 * the callback receives from then on are ignored. The library is never unloaded.
 */
#ifndef TAMREL_PLUGIN_API_H
#define TAMREL_PLUGIN_API_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef char16_t TPlgChar;     /* one UTF-16 unit */
typedef double TPlgDateTime;   /* days since 1899-12-30, local time */
typedef uint16_t TPlgWord;

enum {
  kPlgSlotIec104 = 1,
  kPlgSlotMercury = 2,
  kPlgSlotSet4 = 3,
  kPlgSlotUniversal = 4,
  kPlgSlotIec101 = 5,
  kPlgSlots = 5,
  kPlgTypeInt = 0,
  kPlgTypeInt32 = 5,
  kPlgTypeDouble = 10
};

/* Bytes of each buffer the gateway lends. */
#define TAMREL_PLG_LENT_BUFFER_BYTES 8388608

/* The value callback. The seven Word fields are each passed in a 32-bit slot; the gateway
 * uses them only in its failure log line. */
typedef void (*TCallbackNewValuePlg)(int32_t nom_t, int32_t ival, double fval, int32_t quality,
                                     TPlgDateTime timestamp, uint32_t Hour, uint32_t Min, uint32_t Sec,
                                     uint32_t MSec, uint32_t Year, uint32_t Month, uint32_t Day);

/* The exports, in the order of the contract. */
typedef int32_t (*TFunc_Initdll)(const TPlgChar* program_folder);  /* with a trailing '/' */
typedef int32_t (*TFunc_LoadConfigFromStr)(const TPlgChar* str_dll_conf);
typedef int32_t (*TFunc_SaveConfigToString)(TPlgChar** str_dll_conf);                /* never called */
typedef int32_t (*TFunc_ChangeDev)(int32_t nom_dev);                                   /* never called */
typedef int32_t (*TFunc_DeleteDev)(int32_t nom_dev);                                   /* never called */
typedef int32_t (*TFunc_GetDevicesCount)(void);                                        /* never called */
typedef int32_t (*TFunc_GetDeviceName)(int32_t nom_dev, TPlgChar** dev_name1, TPlgChar** dev_port1); /* never called */
typedef int32_t (*TFunc_AddDev)(void);                                                 /* never called */
typedef int32_t (*TFunc_GetTagsCountInDev)(int32_t nom_dev);                           /* never called */
typedef int32_t (*TFunc_GetTagProp)(int32_t nom_dev, int32_t nom_tag, int32_t* data_type, TPlgChar** name_tag,
                                    int32_t* read_write1);                             /* never called */
typedef int32_t (*TFunc_StartPolling)(const TPlgChar* Log_path1);  /* the program folder with a trailing '/' */
typedef int32_t (*TFunc_StopPolling)(void);
typedef int32_t (*TFunc_WorkTimer)(void);
typedef int32_t (*TFunc_GetValByNumber)(int32_t nom_t, int32_t* ival, double* fval, int32_t* quality,
                                        TPlgDateTime* timestamp, TPlgWord* Hour, TPlgWord* Min, TPlgWord* Sec,
                                        TPlgWord* MSec, TPlgWord* Year, TPlgWord* Month, TPlgWord* Day);
typedef int32_t (*TFunc_WriteToTag)(int32_t nom_t, int32_t ival, double fval, int32_t quality);
typedef int32_t (*TFunc_GetTagsCountThrough)(void);                                    /* never called */
typedef int32_t (*TFunc_GetNameTagByNumber)(int32_t nom_t1, int32_t* data_type, TPlgChar** name_tag,
                                            TPlgChar** name_dev, int32_t* nomer_dev);
typedef int32_t (*TFunc_PrapareTagsBeforeStartPolling)(void);  /* the number of plug-in tags */
typedef int32_t (*TFunc_CopyDev)(int32_t nom_dev);                                     /* never called */
typedef int32_t (*TFunc_GetVersionAndComment)(TPlgChar** dev_name1, int32_t* vers_inf);
typedef int32_t (*TFunc_StartSaveLog)(const TPlgChar* log_folder);  /* program folder + "log_" + name + "/" */
typedef int32_t (*TFunc_StopSaveLog)(void);
typedef int32_t (*TFunc_RegisterCallbackNewValuePlg)(TCallbackNewValuePlg point_callback_func);
typedef int32_t (*TFunc_SetApplicationExeName)(const TPlgChar* exe_name);  /* slot 4 only */

#ifdef __cplusplus
}
#endif

#endif /* TAMREL_PLUGIN_API_H */
