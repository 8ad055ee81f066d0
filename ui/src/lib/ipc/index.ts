export { Channel, emit, invoke, listen } from './bridge';
export * from './commands';
